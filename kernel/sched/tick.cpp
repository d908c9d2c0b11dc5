// Beside the scheduling loop: the periodic tick, weights and class changes,
// the nice operation, yielding, I/O-wait accounting and the counters that
// other subsystems read.
//
// The tick's other passengers (frequency-scale estimate, performance
// events) arrive with their subsystems.
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/workqueue.h>

#include "sched.h"

namespace tarvo {

void sched_clock_tick();
void arch_scale_freq_tick();

void sched_periodic_tick()
{
	sched_clock_tick();
	arch_scale_freq_tick();
	run_queue* rq = this_rq();
	runq_lock(rq);
	task_struct* c = rq->current_task;
	runq_update_clock(rq);
	c->sched_class->tick(rq, c, 0);
	rq->idle_at_tick = is_idle_task(c) ? 1 : 0;
	loadavg_tick(rq);
	runq_unlock(rq);
	sched_balance_trigger(rq);
	if (c->flags & TF_WQ_WORKER)
		wq_worker_tick_check(c);
}

// --- Weights and classes ------------------------------------------------------------------

constexpr u64 IDLE_POLICY_WEIGHT = 3 << 10;
constexpr u32 IDLE_POLICY_INVERSE = 0x55555555;

void task_set_weight(task_struct* p, bool update)
{
	fair_weight w;
	if (p->policy == POLICY_IDLE) {
		w = { IDLE_POLICY_WEIGHT, IDLE_POLICY_INVERSE };
	} else {
		int index = p->nice_prio - 100;
		w = { static_cast<u64>(fair_nice_weights[index]) << 10, fair_nice_inverses[index] };
	}
	if (update && p->sched_class->reweight) {
		p->sched_class->reweight(task_rq(p), p, &w);
		return;
	}
	p->fair.load = w;
}

const scheduling_class* class_for_prio(unsigned int, int prio)
{
	if (prio < 0)
		return sched_class_order[SCHED_RANK_DEADLINE];
	if (prio < MAX_RT_PRIO)
		return sched_class_order[SCHED_RANK_RT];
	return &fair_class;
}

void class_switch_prepare(run_queue* rq, task_struct* p, const scheduling_class* prev_class)
{
	if (p->sched_class != prev_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);
}

void class_switch_notify(run_queue* rq, task_struct* p, const scheduling_class* prev_class, int old_prio)
{
	if (p->sched_class != prev_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
		return;
	}
	if (old_prio != p->effective_prio || p->effective_prio < 0)
		p->sched_class->prio_changed(rq, p, old_prio);
}

static bool rt_or_deadline_prio(int prio) { return prio < MAX_RT_PRIO; }

void set_user_nice(task_struct* p, long nice)
{
	if (nice < -20 || nice > 19 || task_nice(p) == nice)
		return;
	unsigned long flags;
	run_queue* rq = task_runq_lock(p, &flags);
	runq_update_clock(rq);
	if (p->policy == POLICY_DEADLINE || p->policy == POLICY_FIFO || p->policy == POLICY_RR) {
		p->nice_prio = nice_to_prio(static_cast<int>(nice));
		task_runq_unlock(rq, p, flags);
		return;
	}
	int old_prio = p->effective_prio;
	{
		task_change_guard change(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
		p->nice_prio = nice_to_prio(static_cast<int>(nice));
		task_set_weight(p, true);
		p->policy_prio = p->nice_prio;
		if (!rt_or_deadline_prio(p->effective_prio))
			p->effective_prio = p->policy_prio;
	}
	p->sched_class->prio_changed(rq, p, old_prio);
	task_runq_unlock(rq, p, flags);
}

// --- Yielding -------------------------------------------------------------------------------

void yield()
{
	set_current_state(TASK_RUNNING);
	run_queue* rq = this_rq();
	unsigned long flags = runq_lock_irqsave(rq);
	task_struct* c = rq->current_task;
	if (c->sched_class->yield_current)
		c->sched_class->yield_current(rq);
	runq_unlock_irqrestore(rq, flags);
	schedule();
}

int yield_to(task_struct* p, bool preempt)
{
	task_struct* curr = get_current();
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	run_queue* rq = this_rq();
	run_queue* p_rq;
	for (;;) {
		p_rq = task_rq(p);
		if (rq->nr_queued == 1 && p_rq->nr_queued == 1) {
			spin_unlock_irqrestore(&p->wake_lock, flags);
			return -ESRCH;
		}
		double_runq_lock(rq, p_rq);
		if (task_rq(p) == p_rq)
			break;
		double_runq_unlock(rq, p_rq);
	}
	bool yielded = false;
	if (curr->sched_class->yield_to_task && p->sched_class == curr->sched_class && !READ_ONCE(p->running_on_cpu) &&
	    READ_ONCE(p->state) == TASK_RUNNING) {
		yielded = curr->sched_class->yield_to_task(rq, p);
		if (yielded && preempt && p_rq != rq)
			resched_running(p_rq);
	}
	double_runq_unlock(rq, p_rq);
	spin_unlock_irqrestore(&p->wake_lock, flags);
	if (!yielded)
		return 0;
	schedule();
	return 1;
}

// --- I/O wait -----------------------------------------------------------------------------------

int iowait_begin()
{
	task_struct* t = get_current();
	int token = t->io_waiting;
	t->io_waiting = 1;
	return token;
}

void iowait_end(int token) { get_current()->io_waiting = static_cast<u8>(token); }

void io_schedule()
{
	int token = iowait_begin();
	schedule();
	iowait_end(token);
}

long io_schedule_timeout(long timeout)
{
	int token = iowait_begin();
	long left = schedule_timeout(timeout);
	iowait_end(token);
	return left;
}

// --- Counters -----------------------------------------------------------------------------------

bool single_task_running() { return this_rq()->nr_queued == 1; }

unsigned int total_runnable()
{
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpumask_test_cpu(cpu, cpu_online_mask))
			sum += READ_ONCE(cpu_rq(static_cast<int>(cpu))->nr_queued);
	}
	return sum;
}

unsigned long cpu_switches(int cpu) { return READ_ONCE(cpu_rq(cpu)->switch_count); }

unsigned long total_switches()
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += cpu_switches(static_cast<int>(cpu));
	return sum;
}

unsigned int cpu_iowait(int cpu) { return static_cast<unsigned int>(__atomic_load_n(&cpu_rq(cpu)->iowait_count, __ATOMIC_RELAXED)); }

bool task_curr_on_cpu(const task_struct* p) { return READ_ONCE(cpu_rq(task_cpu(p))->current_task) == p; }

u64 task_runtime_ns(task_struct* p)
{
	if (!READ_ONCE(p->running_on_cpu) || !task_on_rq_queued(p))
		return p->fair.total_runtime;
	unsigned long flags;
	run_queue* rq = task_runq_lock(p, &flags);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		runq_update_clock(rq);
		p->sched_class->update_current(rq);
	}
	u64 runtime = p->fair.total_runtime;
	task_runq_unlock(rq, p, flags);
	return runtime;
}

u64 bandwidth_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ULL)
		return 1ULL << 20;
	if (period == 0)
		return 0;
	return (runtime << 20) / period;
}

} // namespace tarvo
