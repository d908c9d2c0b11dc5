// The scheduler's side of sleeping and waking, as far as wait queues need it.
//
// Wait queues are logic over lists and locks; putting the caller to sleep and
// making a sleeper runnable again belong to the scheduler. This header is that
// narrow seam: the task states, the current task, its state word, the one
// wake-up primitive and the timed sleeps. In the image the scheduler provides
// it; host tests get it from the platform layer, where each thread is a task
// that really blocks.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// The scheduler's thread record; only its address is used here.
struct task_struct;

// Task states: what a sleeper may be woken from.
constexpr unsigned int TASK_RUNNING = 0x0;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x1;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x2;
constexpr unsigned int TASK_WAKEKILL = 0x100;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
// The mask plain wake-ups use: interruptible or uninterruptible sleepers.
constexpr unsigned int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// Wake flags: the waker is about to sleep; prefer the waker's CPU.
constexpr int WF_SYNC = 0x10;
constexpr int WF_CURRENT_CPU = 0x40;

// The unlimited sleep, in ticks.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFFFFFFFFFFL;

// The calling task.
[[nodiscard]] task_struct* get_current();

// Sets the calling task's state: with a full barrier (an exchange), so that
// the state is visible before the caller tests its wake-up condition; and as
// a plain store.
void set_current_state(unsigned int state);
void __set_current_state(unsigned int state);

// The one wake-up primitive: 1 when the task slept in a state within
// `state_mask` and is now running, 0 when it was in no matching state.
int task_wake_up(task_struct* task, unsigned int state_mask, int wake_flags);
inline int wake_up_process(task_struct* task) { return task_wake_up(task, TASK_NORMAL, 0); }
inline int wake_up_state(task_struct* task, unsigned int state_mask) { return task_wake_up(task, state_mask, 0); }

// Sleeps in the state the caller set until woken or `timeout` ticks passed;
// returns the ticks left (0 when the full time passed), or the unlimited
// value unchanged. A task already running returns at once. The _io forms
// account the sleep as I/O wait.
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
// Gives up the CPU; a caller that set a sleeping state sleeps until woken.
void schedule();
void io_schedule();

// Whether the task has a signal (or signal-notification work) pending, and
// whether SIGKILL is among them.
[[nodiscard]] bool task_signal_pending(const task_struct* task);
[[nodiscard]] bool task_sigkill_pending(const task_struct* task);

// Whether a sleep in `state` is cut short by the task's pending signals: only
// states that take interruptible or wake-kill see signals, and a wake-kill
// state only a fatal one.
[[nodiscard]] inline bool signal_pending_state(unsigned int state, const task_struct* task)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!task_signal_pending(task))
		return false;
	return (state & TASK_INTERRUPTIBLE) || task_sigkill_pending(task);
}

} // namespace tarvo
