// Priority inheritance, the scheduler's side: a lock owner runs at the
// priority of its most urgent waiter (the donor) while that is more urgent
// than its own.
#include <tarvo/bug.h>
#include <tarvo/rtmutex.h>
#include <tarvo/sched.h>

#include "sched.h"

namespace tarvo {

static int boosted_prio(const task_struct* p, const task_struct* donor)
{
	int prio = p->policy_prio;
	if (donor && donor->effective_prio < prio)
		prio = donor->effective_prio;
	return prio;
}

// Requeues p at `prio`. A class not built yet (real-time, deadline) leaves
// p in its own class with only its priority changed; the real-time and
// deadline hand-over of a boost arrives with those classes.
static void requeue_at(run_queue* rq, task_struct* p, int prio)
{
	int old_prio = p->effective_prio;
	int flags = prio == old_prio ? DEQUEUE_SAVE | DEQUEUE_NOCLOCK
				     : DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	const scheduling_class* prev_class = p->sched_class;
	const scheduling_class* next_class = class_for_prio(p->policy, prio);
	if (!next_class)
		next_class = prev_class;
	{
		task_change_guard change(rq, p, flags);
		p->sched_class = next_class;
		p->effective_prio = prio;
		class_switch_prepare(rq, p, prev_class);
	}
	class_switch_notify(rq, p, prev_class, old_prio);
}

void boost_set_prio(task_struct* p, task_struct* donor)
{
	int prio = boosted_prio(p, donor);
	if (p->pi.boost_donor == donor && prio == p->effective_prio && prio >= 0)
		return;
	run_queue* rq = task_runq_lock_held(p);
	runq_update_clock(rq);
	p->pi.boost_donor = donor;
	if (prio != p->effective_prio || prio < 0) {
		if (is_idle_task(p)) {
			WARN_ON(p != rq->current_task);
			WARN_ON(p->pi.blocked_on);
		} else {
			requeue_at(rq, p, prio);
		}
	}
	balance_callbacks_run(rq);
	runq_unlock(rq);
}

} // namespace tarvo
