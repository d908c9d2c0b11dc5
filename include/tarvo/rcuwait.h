// A one-word wait slot: the task sleeping on it, or none. The waker reads
// the slot inside an RCU read-side section, so a sleeper's record stays
// valid while it is being woken.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched_sleep.h>

namespace tarvo {

struct rcuwait {
	task_struct* task;
};
#define RCUWAIT_INIT { nullptr }

inline void rcuwait_init(rcuwait* w) { __atomic_store_n(&w->task, nullptr, __ATOMIC_RELAXED); }

// Wakes the slot's sleeper, if any: 1 when one was woken. Ordered after the
// caller's preceding stores, so the sleeper's re-check sees them.
inline int rcuwait_wake_up(rcuwait* w)
{
	smp_mb();
	rcu_read_lock();
	task_struct* task = __atomic_load_n(&w->task, __ATOMIC_ACQUIRE);
	int woken = task ? wake_up_process(task) : 0;
	rcu_read_unlock();
	return woken;
}

// The caller sleeps in the slot (in `state`) until `done()` holds.
template <typename Done>
void rcuwait_wait(rcuwait* w, unsigned int state, Done done)
{
	__atomic_store_n(&w->task, get_current(), __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(state);
		if (done())
			break;
		schedule();
	}
	__atomic_store_n(&w->task, nullptr, __ATOMIC_RELAXED);
	__set_current_state(TASK_RUNNING);
}

} // namespace tarvo
