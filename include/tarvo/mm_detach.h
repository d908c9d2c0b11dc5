// A task lets go of its address space, at exit or exec: whoever waits for
// that (a vfork parent, kthread_stop) goes on, and the clear-tid word of a
// thread whose group still runs is zeroed (waking its futex waiters is
// left to the futex code, which is not built).
#pragma once

namespace tarvo {

struct task_struct;

void mm_detach_notify(task_struct* task);

} // namespace tarvo
