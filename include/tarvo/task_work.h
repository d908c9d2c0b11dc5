// Task work: callbacks a particular task runs in its own context the next
// time it returns to user mode, handles a signal, or exits. Items are
// pushed on a lock-free list in the task, newest first; the task runs them
// itself, so a callback may sleep. Once an exiting task has emptied its
// list the list is closed (task_work_closed) and further requests fail
// with -ESRCH, so nothing queued to a dead task is left behind unrun.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// Embedded by callers in their own records.
struct task_work_item {
	task_work_item* next;
	void (*fn)(task_work_item* work);
};

// How the task learns of new work; bits 8-15 are flags without effect here.
enum task_work_notify : int {
	TWA_NONE = 0,	     // the task finds it at its next return or exit
	TWA_RESUME = 1,	     // on return to user mode
	TWA_SIGNAL = 2,	     // as a signal: interrupts an interruptible sleep
	TWA_SIGNAL_NO_IPI = 3, // as a signal, without kicking a running CPU
	TWA_NMI_CURRENT = 4, // the current task, from NMI context
};

// The closed list's marker.
extern task_work_item task_work_closed;

// 0, -EINVAL (NMI mode for another task) or -ESRCH (the task has exited).
[[nodiscard]] int task_work_queue(task_struct* task, task_work_item* work, int notify);
// Removes the newest item matching; null when none is pending any more.
task_work_item* task_work_cancel_matching(task_struct* task, bool (*match)(task_work_item* item, void* data),
					  void* data);
task_work_item* task_work_cancel_by_fn(task_struct* task, void (*fn)(task_work_item* work));
bool task_work_cancel_item(task_struct* task, task_work_item* work);
// Runs the current task's pending items; an exiting task's list closes.
void task_work_drain();
[[nodiscard]] bool task_work_pending(const task_struct* task);

} // namespace tarvo
