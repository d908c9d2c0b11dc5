// Where a task may run and moving it there: the allowed-CPU test, the CPU
// choice of a waking or new task, the fallback when none of its CPUs can
// take it, and the move of a queued task between run queues.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/kthread.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>

#include "sched.h"

namespace tarvo {

// Ordinary tasks run on active CPUs only. A pinned task and a per-CPU
// kernel thread stay on their CPU while it is online, which is where such
// threads run when a CPU comes up or goes down; other kernel threads keep
// off a CPU on its way down.
bool task_cpu_allowed(const task_struct* p, int cpu)
{
	unsigned int c = static_cast<unsigned int>(cpu);
	if (!cpumask_test_cpu(c, p->effective_cpus))
		return false;
	if (task_migration_disabled(p))
		return cpumask_test_cpu(c, cpu_online_mask);
	if (!(p->flags & TF_KTHREAD))
		return cpumask_test_cpu(c, cpu_active_mask);
	if (kthread_test_per_cpu(const_cast<task_struct*>(p)))
		return cpumask_test_cpu(c, cpu_online_mask);
	if (cpu_is_dying(cpu))
		return false;
	return cpumask_test_cpu(c, cpu_online_mask);
}

static int lowest_allowed_cpu(const task_struct* p)
{
	unsigned int c;
	for_each_cpu(c, cpu_online_mask) {
		if (task_cpu_allowed(p, static_cast<int>(c)))
			return static_cast<int>(c);
	}
	return -1;
}

// None of p's CPUs can take it: p is widened to every possible CPU (a
// per-CPU kernel thread gets its binding back when its CPU returns).
// Widening that finds nothing either leaves no CPU to run anything on.
int select_fallback_cpu(int cpu, task_struct* p)
{
	int dest = lowest_allowed_cpu(p);
	if (dest >= 0)
		return dest;
	force_set_affinity(p, cpu_possible_mask);
	dest = lowest_allowed_cpu(p);
	if (dest < 0)
		BUG();
	if (p->mm && printk_ratelimit())
		printk_deferred("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->command_name,
				cpu);
	return dest;
}

int select_task_cpu(task_struct* p, int cpu, int* wake_flags)
{
	if (p->allowed_cpu_count > 1 && !task_migration_disabled(p) && p->sched_class->select_cpu) {
		cpu = p->sched_class->select_cpu(p, cpu, *wake_flags);
		*wake_flags |= WF_SELECTED;
	} else {
		cpu = static_cast<int>(cpumask_first(p->effective_cpus));
	}
	if (cpu < static_cast<int>(nr_cpu_ids) && task_cpu_allowed(p, cpu))
		return cpu;
	return select_fallback_cpu(task_cpu(p), p);
}

void task_set_cpu(task_struct* p, int cpu)
{
	if (task_cpu(p) != cpu && p->sched_class->migrate)
		p->sched_class->migrate(p, cpu);
	WRITE_ONCE(p->cpu, static_cast<unsigned int>(cpu));
	p->wake_cpu_hint = cpu;
}

run_queue* runq_move_task(run_queue* rq, task_struct* p, int cpu)
{
	runq_deactivate(rq, p, DEQUEUE_NOCLOCK);
	task_set_cpu(p, cpu);
	runq_unlock(rq);
	rq = cpu_rq(cpu);
	runq_lock(rq);
	WARN_ON_ONCE(task_cpu(p) != cpu);
	runq_activate(rq, p, 0);
	check_wakeup_preempt(rq, p, 0);
	return rq;
}

run_queue* migrate_to(run_queue* rq, task_struct* p, int cpu)
{
	if (!task_cpu_allowed(p, cpu))
		return rq;
	return runq_move_task(rq, p, cpu);
}

} // namespace tarvo
