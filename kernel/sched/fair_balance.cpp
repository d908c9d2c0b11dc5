// Spreading fair tasks over the CPUs: where a woken or new task goes, and
// the periodic pull of queued tasks from the busiest CPU.
//
// Placement looks for an idle CPU near the task's previous one within its
// cache domain (see topology.cpp) and new tasks go to the idlest CPU. The
// periodic balance walks the CPU's scheduling domains from the lowest up;
// each level is balanced at its own interval (longer while the CPU is
// busy, doubling while the level stays balanced) by pulling from the
// busiest CPU of the busiest group. A CPU without domains balances over
// all active CPUs. Remote run-queue values are read without their lock and
// may be stale; moves happen under both run-queue locks; domains are read
// under RCU and their balance fields written only by their own CPU.
#include <tarvo/cpu.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/jiffies.h>
#include <tarvo/minmax.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/sched_topology.h>
#include <tarvo/smp.h>

#include "sched.h"

namespace tarvo {

// Ticks between two balance passes of a CPU without domains: idle CPUs
// look often, busy ones seldom, since a busy CPU only gains by pulling when
// others are busier.
constexpr unsigned long BALANCE_INTERVAL_IDLE = 1;
constexpr unsigned long BALANCE_INTERVAL_BUSY = 4;
// A level's interval while every task there is pinned stops doubling here.
constexpr unsigned int MAX_PINNED_INTERVAL_MS = 512;
// The walk's default horizon: 60 s.
constexpr unsigned long BALANCE_HORIZON = 6000;

// --- Placement ------------------------------------------------------------------------------

static bool placement_allowed(const task_struct* p, unsigned int cpu)
{
	return cpumask_test_cpu(cpu, p->effective_cpus) && cpumask_test_cpu(cpu, cpu_active_mask);
}

// Idle: running its idle task with nothing queued or on its way.
static bool cpu_idle_now(unsigned int cpu)
{
	const run_queue* rq = cpu_rq(static_cast<int>(cpu));
	return is_idle_task(READ_ONCE(rq->current_task)) && !READ_ONCE(rq->nr_queued) &&
	       !READ_ONCE(rq->wakelist_pending);
}

// Only idle-policy tasks queued: as good as idle for a normal task.
static bool cpu_idle_only(unsigned int cpu)
{
	const run_queue* rq = cpu_rq(static_cast<int>(cpu));
	u32 queued = READ_ONCE(rq->nr_queued);
	return queued && queued == READ_ONCE(rq->fair.nr_idle_tasks);
}

static bool cpu_free_for(unsigned int cpu) { return cpu_idle_now(cpu) || cpu_idle_only(cpu); }

// New tasks: an idle-only CPU at once, else the first idle CPU from this
// one on, else the CPU with the fewest queued tasks (ties keep the first).
static int fair_idlest_cpu(const task_struct* p, unsigned int this_cpu)
{
	int idle = -1;
	int least = -1;
	u32 least_queued = ~0u;
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		unsigned int cpu = (this_cpu + i) % nr_cpu_ids;
		if (!placement_allowed(p, cpu))
			continue;
		if (cpu_idle_only(cpu))
			return static_cast<int>(cpu);
		if (idle < 0 && cpu_idle_now(cpu))
			idle = static_cast<int>(cpu);
		u32 queued = READ_ONCE(cpu_rq(static_cast<int>(cpu))->nr_queued);
		if (queued < least_queued) {
			least_queued = queued;
			least = static_cast<int>(cpu);
		}
	}
	if (idle >= 0)
		return idle;
	return least >= 0 ? least : static_cast<int>(this_cpu);
}

// Woken tasks: the previous CPU when it is free, else the CPU the task last
// left when free and sharing the cache, else the first free CPU of the
// cache domain after the previous one, else the previous one.
static int fair_idle_sibling(task_struct* p, int prev)
{
	unsigned int target = static_cast<unsigned int>(prev);
	if (placement_allowed(p, target) && cpu_free_for(target))
		return prev;
	int recent = p->recent_cpu;
	p->recent_cpu = prev;
	if (recent >= 0 && recent != prev && cpus_share_cache_check(recent, prev) &&
	    placement_allowed(p, static_cast<unsigned int>(recent)) && cpu_free_for(static_cast<unsigned int>(recent)))
		return recent;
	for (unsigned int i = 1; i < nr_cpu_ids; i++) {
		unsigned int cpu = (target + i) % nr_cpu_ids;
		if (placement_allowed(p, cpu) && cpus_share_cache_check(static_cast<int>(cpu), prev) && cpu_free_for(cpu))
			return static_cast<int>(cpu);
	}
	return prev;
}

int fair_select_task_rq(task_struct* p, int prev_cpu, int wake_flags)
{
	unsigned int this_cpu = smp_processor_id();
	if ((wake_flags & WF_CURRENT_CPU) && placement_allowed(p, this_cpu))
		return static_cast<int>(this_cpu);
	if (wake_flags & (WF_FORK | WF_EXEC))
		return fair_idlest_cpu(p, this_cpu);
	return fair_idle_sibling(p, prev_cpu);
}

// --- Periodic balancing -------------------------------------------------------------------------

int balance_pick_busiest(const balance_view* view, const cpumask* span, int this_cpu, unsigned int* count)
{
	int busiest = -1;
	unsigned int most = 0;
	unsigned int cpu;
	for_each_cpu(cpu, span) {
		unsigned int running = view->nr_running(cpu, view->ctx);
		if (static_cast<int>(cpu) != this_cpu && running > most) {
			most = running;
			busiest = static_cast<int>(cpu);
		}
	}
	unsigned int here = view->nr_running(static_cast<unsigned int>(this_cpu), view->ctx);
	// A difference of one stays: moving would only swap the roles.
	if (busiest < 0 || most < here + 2)
		return -1;
	*count = (most - here) / 2;
	return busiest;
}

// Tasks per CPU of a group, scaled by 1024.
static unsigned long group_load(const balance_view* view, const sched_group* sg)
{
	unsigned long tasks = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &sg->span)
		tasks += view->nr_running(cpu, view->ctx);
	return tasks * 1024 / max(sg->group_weight, 1u);
}

int balance_pick_in_domain(const balance_view* view, const sched_domain* sd, int this_cpu, unsigned int* count)
{
	const sched_group* local = sd->groups;
	const sched_group* busiest = nullptr;
	unsigned long most = 0;
	for (const sched_group* sg = local->next; sg != local; sg = sg->next) {
		unsigned long load = group_load(view, sg);
		if (load > most) {
			most = load;
			busiest = sg;
		}
	}
	if (!busiest || most * 100 <= group_load(view, local) * sd->imbalance_pct)
		return -1;
	return balance_pick_busiest(view, &busiest->span, this_cpu, count);
}

unsigned long balance_interval_jiffies(const sched_domain* sd, bool busy, unsigned long max_interval)
{
	unsigned long ms = sd->balance_interval;
	if (busy)
		ms *= sd->busy_factor;
	unsigned long j = (ms * HZ + 999) / 1000;
	if (busy && j)
		j--;
	return clamp(j, 1ul, max(max_interval, 1ul));
}

static bool task_may_move(const task_struct* p, const run_queue* src, int dst_cpu)
{
	return p->sched_class == &fair_class && !task_current(src, p) && !READ_ONCE(p->running_on_cpu) &&
	       !p->migrate_disable_depth && !p->fair.delayed && p->allowed_cpu_count > 1 &&
	       cpumask_test_cpu(static_cast<unsigned int>(dst_cpu), p->effective_cpus);
}

// Both locks held, both clocks updated.
static void move_queued_task(run_queue* src, run_queue* dst, task_struct* p)
{
	runq_deactivate(src, p, DEQUEUE_NOCLOCK);
	task_set_cpu(p, dst->cpu);
	runq_activate(dst, p, ENQUEUE_NOCLOCK);
	check_wakeup_preempt(dst, p, 0);
}

static unsigned int pull_tasks(run_queue* dst, run_queue* src, unsigned int count)
{
	unsigned long flags;
	local_irq_save(flags);
	double_runq_lock(dst, src);
	runq_update_clock(src);
	runq_update_clock(dst);
	unsigned int moved = 0;
	fair_entity* e;
	fair_entity* next;
	list_for_each_entry_safe(e, next, &src->fair_tasks, task_link) {
		if (moved == count)
			break;
		task_struct* p = fair_task_of(e);
		if (!task_may_move(p, src, dst->cpu))
			continue;
		move_queued_task(src, dst, p);
		moved++;
	}
	double_runq_unlock(dst, src);
	local_irq_restore(flags);
	return moved;
}

static unsigned int rq_fair_running(unsigned int cpu, const void*)
{
	return READ_ONCE(cpu_rq(static_cast<int>(cpu))->fair.nr_runnable);
}

static const balance_view running_view = { rq_fair_running, nullptr };

// Without domains: one flat pass over the active CPUs.
static void balance_flat(run_queue* rq, bool idle)
{
	unsigned int count = 0;
	int busiest = balance_pick_busiest(&running_view, cpu_active_mask, rq->cpu, &count);
	if (busiest >= 0)
		(void)pull_tasks(rq, cpu_rq(busiest), count);
	WRITE_ONCE(rq->next_balance, jiffies + (idle ? BALANCE_INTERVAL_IDLE : BALANCE_INTERVAL_BUSY));
}

// One level: pull from the busiest CPU of the busiest group. A level found
// balanced (or whose tasks are all pinned) is looked at half as often,
// up to its maximum; a move brings its interval back to the minimum.
static unsigned int balance_domain(run_queue* rq, sched_domain* sd)
{
	unsigned int count = 0;
	int busiest = balance_pick_in_domain(&running_view, sd, rq->cpu, &count);
	unsigned int moved = busiest >= 0 ? pull_tasks(rq, cpu_rq(busiest), count) : 0;
	if (moved) {
		sd->nr_balance_failed = 0;
		sd->balance_interval = static_cast<unsigned int>(sd->min_interval);
		return moved;
	}
	unsigned long cap = busiest >= 0 ? MAX_PINNED_INTERVAL_MS : sd->max_interval;
	if (busiest >= 0)
		sd->nr_balance_failed++;
	if (sd->balance_interval < cap)
		sd->balance_interval = static_cast<unsigned int>(min(cap, 2ul * sd->balance_interval));
	return 0;
}

// The largest interval any level waits: a tenth of a second per on-line CPU.
static unsigned long max_balance_interval() { return HZ * num_online_cpus() / 10; }

static void balance_this_cpu(run_queue* rq, bool idle)
{
	rcu_read_lock();
	sched_domain* sd = cpu_domain(rq->cpu);
	if (!sd) {
		rcu_read_unlock();
		balance_flat(rq, idle);
		return;
	}
	bool busy = !idle && !cpu_idle_only(static_cast<unsigned int>(rq->cpu));
	unsigned long next = jiffies + BALANCE_HORIZON;
	for (; sd; sd = sd->parent) {
		unsigned long interval = balance_interval_jiffies(sd, busy, max_balance_interval());
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (balance_domain(rq, sd))
				busy = !cpu_idle_now(static_cast<unsigned int>(rq->cpu));
			sd->last_balance = jiffies;
			interval = balance_interval_jiffies(sd, busy, max_balance_interval());
		}
		if (time_before(sd->last_balance + interval, next))
			next = sd->last_balance + interval;
	}
	rcu_read_unlock();
	WRITE_ONCE(rq->next_balance, next);
}

static void sched_balance_softirq()
{
	run_queue* rq = this_rq();
	if (!cpumask_test_cpu(static_cast<unsigned int>(rq->cpu), cpu_active_mask))
		return;
	balance_this_cpu(rq, rq->idle_at_tick);
}

void sched_balance_trigger(run_queue* rq)
{
	if (cpumask_weight(cpu_active_mask) > 1 && time_after_eq(jiffies, READ_ONCE(rq->next_balance)))
		softirq_raise_irqoff(SOFTIRQ_SCHED);
}

static int __init sched_balance_setup()
{
	softirq_register_handler(SOFTIRQ_SCHED, sched_balance_softirq);
	return 0;
}
early_initcall(sched_balance_setup);

} // namespace tarvo
