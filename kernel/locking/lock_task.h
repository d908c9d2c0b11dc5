// What the sleeping locks ask about tasks beyond the sleeping seam of
// <tarvo/sched_sleep.h>. The scheduler answers in the image
// (lock_task.cpp); the host platform answers for its test threads.
#pragma once

namespace tarvo {

struct task_struct;

// The calling task runs at a real-time or deadline priority.
[[nodiscard]] bool current_is_rt();

} // namespace tarvo
