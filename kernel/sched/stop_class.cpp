// The stop class: the highest class, holding one task per CPU, the CPU's
// stopper thread. Whenever the stopper has work it runs before anything
// else and is never preempted.
#include <tarvo/bug.h>

#include "sched.h"

namespace tarvo {

static void stop_enqueue(run_queue* rq, task_struct*, int) { rq->nr_queued++; }

static bool stop_dequeue(run_queue* rq, task_struct*, int)
{
	rq->nr_queued--;
	return true;
}

static void stop_yield(run_queue*) { BUG(); }

static void stop_wakeup_preempt(run_queue*, task_struct*, int) {}

static bool stop_task_queued(const run_queue* rq) { return rq->stop_task && task_on_rq_queued(rq->stop_task); }

static int stop_balance(run_queue* rq, task_struct*, void*) { return stop_task_queued(rq); }

static task_struct* stop_pick(run_queue* rq) { return stop_task_queued(rq) ? rq->stop_task : nullptr; }

// The stopper's run time is charged like any task's, to its own total.
static void stop_charge(run_queue* rq, task_struct* p)
{
	s64 delta = static_cast<s64>(rq->task_clock - p->fair.run_start);
	if (delta <= 0)
		return;
	p->fair.total_runtime += static_cast<u64>(delta);
	p->fair.run_start = rq->task_clock;
}

static void stop_put_prev(run_queue* rq, task_struct* p, task_struct*) { stop_charge(rq, p); }

static void stop_set_next(run_queue* rq, task_struct* p, bool) { p->fair.run_start = rq->task_clock; }

static int stop_select_cpu(task_struct* p, int, int) { return task_cpu(p); }

static void stop_tick(run_queue*, task_struct*, int) {}

static void stop_never(run_queue*, task_struct*) { BUG(); }

static void stop_prio_changed(run_queue*, task_struct*, int) { BUG(); }

static void stop_update_current(run_queue*) {}

const scheduling_class stop_class = {
	.enqueue = stop_enqueue,
	.dequeue = stop_dequeue,
	.yield_current = stop_yield,
	.yield_to_task = nullptr,
	.wakeup_preempt = stop_wakeup_preempt,
	.balance = stop_balance,
	.pick = stop_pick,
	.pick_and_switch = nullptr,
	.put_prev = stop_put_prev,
	.set_next = stop_set_next,
	.select_cpu = stop_select_cpu,
	.migrate = nullptr,
	.woken = nullptr,
	.set_affinity = set_affinity_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_target = nullptr,
	.tick = stop_tick,
	.fork = nullptr,
	.dead = nullptr,
	.switching_to = nullptr,
	.switched_from = nullptr,
	.switched_to = stop_never,
	.reweight = nullptr,
	.prio_changed = stop_prio_changed,
	.rr_interval = nullptr,
	.update_current = stop_update_current,
	.order = SCHED_RANK_STOP,
};

// Moves p into a class with the policy given, requeued as a priority
// change would; no class is told, since no task enters or leaves the stop
// class any other way.
static void stop_set_class(task_struct* p, const scheduling_class* c, unsigned int policy, unsigned int rt_priority,
			   int prio)
{
	unsigned long flags;
	run_queue* rq = task_runq_lock(p, &flags);
	runq_update_clock(rq);
	{
		task_change_guard change(rq, p, DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK);
		p->sched_class = c;
		p->policy = policy;
		p->rt_priority = rt_priority;
		p->policy_prio = prio;
		p->effective_prio = prio;
	}
	task_runq_unlock(rq, p, flags);
}

void set_stop_task(int cpu, task_struct* stop)
{
	run_queue* rq = cpu_rq(cpu);
	task_struct* old = rq->stop_task;
	if (stop)
		stop_set_class(stop, &stop_class, POLICY_FIFO, MAX_RT_PRIO - 1, 0);
	rq->stop_task = stop;
	// Without a real-time class a replaced stopper becomes an ordinary task.
	if (old)
		stop_set_class(old, &fair_class, POLICY_NORMAL, 0, old->nice_prio);
}

} // namespace tarvo
