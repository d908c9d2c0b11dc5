// A task lets go of its address space, at exit or exec: whoever waits for
// that (a vfork parent, kthread_stop) goes on. The clear-tid word is not
// written yet: it needs futex wake-ups.
#pragma once

namespace tarvo {

struct task_struct;

void mm_detach_notify(task_struct* task);

} // namespace tarvo
