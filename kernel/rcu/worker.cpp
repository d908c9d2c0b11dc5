// The "rcu_gp" worker thread; see worker.h.
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/swait.h>

#include "worker.h"

namespace tarvo {

static DEFINE_SPINLOCK(worker_lock);
static list_links worker_queue = LIST_HEAD_INIT(worker_queue); // worker_lock
static srcu_work* worker_running;                              // worker_lock
static swait_queue_head worker_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(worker_wq);
static swait_queue_head worker_idle_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(worker_idle_wq);
static task_struct* worker_task;

void rcu_work_init(srcu_work* work, void (*fn)(srcu_work* work))
{
	INIT_LIST_HEAD(&work->link);
	work->queued = false;
	work->due = 0;
	work->fn = fn;
}

bool rcu_work_queue(srcu_work* work, unsigned long delay)
{
	unsigned long flags;
	spin_lock_irqsave(&worker_lock, flags);
	unsigned long due = jiffies + delay;
	bool fresh = !work->queued;
	if (fresh) {
		work->queued = true;
		work->due = due;
		list_add_tail(&work->link, &worker_queue);
	} else if (static_cast<long>(due - work->due) < 0) {
		work->due = due;
	}
	spin_unlock_irqrestore(&worker_lock, flags);
	if (READ_ONCE(worker_task))
		swake_up_one(&worker_wq);
	return fresh;
}

bool rcu_worker_started() { return READ_ONCE(worker_task) != nullptr; }

static bool work_idle(srcu_work* work)
{
	unsigned long flags;
	spin_lock_irqsave(&worker_lock, flags);
	bool idle = !work->queued && worker_running != work;
	spin_unlock_irqrestore(&worker_lock, flags);
	return idle;
}

void rcu_work_flush(srcu_work* work)
{
	while (!work_idle(work)) {
		rcu_work_queue(work, 0); // bring a delayed step forward
		swait_entry wait;
		init_swait_entry(&wait);
		prepare_to_swait_exclusive(&worker_idle_wq, &wait, TASK_UNINTERRUPTIBLE);
		if (!work_idle(work))
			schedule_timeout(1);
		finish_swait(&worker_idle_wq, &wait);
	}
}

// The first step that is due, taken off the queue.
static srcu_work* take_due()
{
	unsigned long flags;
	spin_lock_irqsave(&worker_lock, flags);
	srcu_work* found = nullptr;
	srcu_work* w;
	list_for_each_entry(w, &worker_queue, link) {
		if (static_cast<long>(w->due - jiffies) <= 0) {
			found = w;
			break;
		}
	}
	if (found) {
		list_del_init(&found->link);
		found->queued = false;
		worker_running = found;
	}
	spin_unlock_irqrestore(&worker_lock, flags);
	return found;
}

static long soonest_wait()
{
	unsigned long flags;
	spin_lock_irqsave(&worker_lock, flags);
	long soonest = MAX_SCHEDULE_TIMEOUT;
	srcu_work* w;
	list_for_each_entry(w, &worker_queue, link) {
		long left = static_cast<long>(w->due - jiffies);
		left = left < 0 ? 0 : left;
		if (left < soonest)
			soonest = left;
	}
	spin_unlock_irqrestore(&worker_lock, flags);
	return soonest;
}

static void step_done()
{
	unsigned long flags;
	spin_lock_irqsave(&worker_lock, flags);
	worker_running = nullptr;
	spin_unlock_irqrestore(&worker_lock, flags);
	swake_up_all(&worker_idle_wq);
}

static int worker_loop(void*)
{
	WRITE_ONCE(worker_task, get_current());
	for (;;) {
		if (srcu_work* w = take_due()) {
			w->fn(w);
			step_done();
			cond_resched();
			continue;
		}
		// Sleep until the soonest step is due, measured again after
		// joining the wait queue so that a step queued meanwhile counts.
		swait_entry entry;
		init_swait_entry(&entry);
		prepare_to_swait_exclusive(&worker_wq, &entry, TASK_IDLE);
		long wait = soonest_wait();
		if (wait)
			schedule_timeout(wait);
		finish_swait(&worker_wq, &entry);
	}
	return 0;
}

static int rcu_worker_spawn()
{
	WARN_ON(kernel_thread_create(worker_loop, nullptr, "rcu_gp", 0) < 0);
	return 0;
}
early_initcall(rcu_worker_spawn);

} // namespace tarvo
