// Pinning a task to its CPU (migrate_disable / migrate_enable) and the
// move of an exec'ing task to the CPU its class prefers.
//
// Pinning costs two counters while the task keeps running. Only when it
// is switched out pinned is its effective mask narrowed to its CPU, so
// that a wake-up cannot place it elsewhere; the enable restores the full
// mask, which also carries out an affinity change made meanwhile.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/stop_machine.h>

#include "sched.h"

namespace tarvo {

namespace {

struct single_cpu_masks {
	cpumask of[NR_CPUS];
};

constexpr single_cpu_masks build_single_cpu_masks()
{
	single_cpu_masks t{};
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		t.of[cpu].bits[cpu / BITS_PER_LONG] = 1UL << (cpu % BITS_PER_LONG);
	return t;
}

constexpr single_cpu_masks single_cpu = build_single_cpu_masks();

} // namespace

void migrate_disable()
{
	task_struct* p = get_current();
	if (p->migrate_disable_depth) {
		p->migrate_disable_depth++;
		return;
	}
	// No kernel preemption: the task stays on this CPU between the two.
	this_rq()->pinned_count++;
	p->migrate_disable_depth = 1;
}

void migrate_enable()
{
	task_struct* p = get_current();
	if (p->migrate_disable_depth > 1) {
		p->migrate_disable_depth--;
		return;
	}
	if (WARN_ON_ONCE(!p->migrate_disable_depth))
		return;
	if (p->effective_cpus != &p->allowed_cpus) {
		affinity_request req = { &p->allowed_cpus, nullptr, AFFINITY_MIGRATE_ENABLE };
		(void)change_affinity(p, &req);
	}
	// The stopper a change queued cannot run before this: no preemption.
	barrier();
	p->migrate_disable_depth = 0;
	this_rq()->pinned_count--;
}

void migrate_disable_switch(run_queue* rq, task_struct* prev)
{
	if (!task_migration_disabled(prev) || prev->effective_cpus != &prev->allowed_cpus)
		return;
	affinity_request req = { &single_cpu.of[rq->cpu], nullptr, AFFINITY_MIGRATE_DISABLE };
	apply_affinity(prev, &req);
}

void exec_balance()
{
	task_struct* p = get_current();
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	int cpu = task_cpu(p);
	int dest = p->sched_class->select_cpu ? p->sched_class->select_cpu(p, cpu, WF_EXEC) : cpu;
	spin_unlock_irqrestore(&p->wake_lock, flags);
	if (dest == cpu || !cpumask_test_cpu(static_cast<unsigned int>(dest), cpu_active_mask))
		return;
	migration_arg arg = { p, dest, nullptr };
	(void)cpu_stop_one(static_cast<unsigned int>(cpu), migration_stop_work, &arg);
}

} // namespace tarvo
