// The scheduler's part of a CPU coming up and going down.
//
// Going down, the CPU first stops being active (no wake-up or affinity
// change chooses it) and gets the push sentinel on its balance callbacks:
// from then on every lock section of its run queue that ends in a switch
// hands the running task, unless it is a per-CPU kernel thread or pinned,
// to the stopper, which moves it to another CPU. The CPU's hot-plug thread
// waits until it is the only task left and no pinned task remains.
#include <asm/percpu.h>
#include <asm/smp.h>
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched_hotplug.h>
#include <tarvo/sched_topology.h>
#include <tarvo/sched_fork.h>

#include "sched.h"

namespace tarvo {

// --- The hot-plug walk's view ----------------------------------------------------------------

bool cpu_is_dying(int cpu) { return cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_dying_mask); }

static bool tasks_frozen() { return READ_ONCE(cpuhp_tasks_frozen); }

// Set once start-up built the first scheduling domains.
static bool sched_smp_ready;
// CPUs with an SMT sibling (pairs), and CPUs taken down while tasks were
// frozen whose domains are rebuilt when the last comes back.
static int smt_present_count;
static int frozen_down_count;

void sched_smp_ready_mark() { WRITE_ONCE(sched_smp_ready, true); }

bool sched_smt_active() { return READ_ONCE(smt_present_count) > 0; }

// --- Run queue on-line and off-line --------------------------------------------------------------

void runq_set_online(run_queue* rq)
{
	if (rq->online)
		return;
	rcu_read_lock();
	cpumask_set_cpu(static_cast<unsigned int>(rq->cpu), &cpu_root_domain(rq->cpu)->online);
	rcu_read_unlock();
	rq->online = 1;
	for (const scheduling_class* c : sched_class_order) {
		if (c && c->rq_online)
			c->rq_online(rq);
	}
}

void runq_set_offline(run_queue* rq)
{
	if (!rq->online)
		return;
	runq_update_clock(rq);
	for (const scheduling_class* c : sched_class_order) {
		if (c && c->rq_offline)
			c->rq_offline(rq);
	}
	rcu_read_lock();
	cpumask_clear_cpu(static_cast<unsigned int>(rq->cpu), &cpu_root_domain(rq->cpu)->online);
	rcu_read_unlock();
	rq->online = 0;
}

static void runq_set_online_state(int cpu, bool online)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long flags = runq_lock_irqsave(rq);
	// Queues join root domains when start-up builds the first domains.
	if (READ_ONCE(sched_smp_ready)) {
		rcu_read_lock();
		BUG_ON(!cpumask_test_cpu(static_cast<unsigned int>(cpu), &cpu_root_domain(cpu)->span));
		rcu_read_unlock();
	}
	if (online)
		runq_set_online(rq);
	else
		runq_set_offline(rq);
	runq_unlock_irqrestore(rq, flags);
}

// --- The push away from a dying CPU ------------------------------------------------------------------

// Each CPU's stopper record for the push, apart from the run queue's.
DEFINE_PER_CPU(stopper_work, dying_push_work);

static void balance_push(run_queue* rq);
static balance_callback balance_push_sentinel = { nullptr, balance_push };

// The threads a CPU needs to go down: its idle task and the per-CPU
// threads (stopper, hot-plug thread). A thread merely bound to the CPU is
// pushed like any task.
static bool per_cpu_kthread(task_struct* p) { return is_idle_task(p) || kthread_test_per_cpu(p); }

static int balance_push_stop_work(void* data)
{
	auto* p = static_cast<task_struct*>(data);
	run_queue* rq = this_rq();
	spin_lock_irq(&p->wake_lock);
	runq_lock(rq);
	runq_update_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p))
		rq = migrate_to(rq, p, select_fallback_cpu(rq->cpu, p));
	runq_unlock(rq);
	spin_unlock_irq(&p->wake_lock);
	put_task_struct(p);
	return 0;
}

static void balance_push(run_queue* rq)
{
	rq->balance_callbacks = &balance_push_sentinel;
	if (!cpu_is_dying(rq->cpu) || rq != this_rq())
		return;
	task_struct* t = rq->current_task;
	if (per_cpu_kthread(t) || task_migration_disabled(t)) {
		if (!rq->nr_queued && !rq->pinned_count && READ_ONCE(rq->hotplug_waiter.task)) {
			runq_unlock(rq);
			(void)rcuwait_wake_up(&rq->hotplug_waiter);
			runq_lock(rq);
		}
		return;
	}
	get_task_struct(t);
	runq_unlock(rq);
	if (!stop_machine_cpu_queue(static_cast<unsigned int>(rq->cpu), balance_push_stop_work, t,
				    this_cpu_addr(&dying_push_work)))
		put_task_struct(t);
	runq_lock(rq);
}

static void balance_push_set(int cpu, bool on)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long flags = runq_lock_irqsave(rq);
	if (on) {
		WARN_ON_ONCE(rq->balance_callbacks);
		rq->balance_callbacks = &balance_push_sentinel;
	} else if (rq->balance_callbacks == &balance_push_sentinel) {
		rq->balance_callbacks = nullptr;
	}
	runq_unlock_irqrestore(rq, flags);
}

// --- The steps -------------------------------------------------------------------------------------

static bool smt_pair(unsigned int cpu)
{
	return cpumask_weight(topology_sibling_cpumask(cpu)) == 2;
}

int sched_starting_step(unsigned int cpu)
{
	loadavg_cpu_starting(cpu_rq(static_cast<int>(cpu)));
	return 0;
}

int sched_activate_step(unsigned int cpu)
{
	balance_push_set(static_cast<int>(cpu), false);
	if (smt_pair(cpu))
		__atomic_add_fetch(&smt_present_count, 1, __ATOMIC_RELAXED);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	if (READ_ONCE(sched_smp_ready)) {
		if (tasks_frozen()) {
			partition_domains();
			if (--frozen_down_count == 0)
				partition_domains();
		} else {
			partition_domains();
		}
	}
	run_queue* rq = cpu_rq(static_cast<int>(cpu));
	runq_set_online_state(static_cast<int>(cpu), true);
	WRITE_ONCE(rq->next_balance, READ_ONCE(jiffies));
	return 0;
}

int sched_deactivate_step(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	balance_push_set(static_cast<int>(cpu), true);
	// Wake-ups that chose this CPU before it stopped being active are done
	// after a grace period.
	synchronize_rcu();
	runq_set_online_state(static_cast<int>(cpu), false);
	if (smt_pair(cpu))
		__atomic_sub_fetch(&smt_present_count, 1, __ATOMIC_RELAXED);
	if (!READ_ONCE(sched_smp_ready))
		return 0;
	// No deadline tasks are admitted on this system, so the remaining
	// CPUs always carry the admitted bandwidth.
	if (tasks_frozen())
		frozen_down_count++;
	partition_domains();
	return 0;
}

int sched_wait_empty_step(unsigned int cpu)
{
	run_queue* rq = cpu_rq(static_cast<int>(cpu));
	rcuwait_wait(&rq->hotplug_waiter, TASK_UNINTERRUPTIBLE,
		     [rq] { return READ_ONCE(rq->nr_queued) == 1 && READ_ONCE(rq->pinned_count) == 0; });
	return 0;
}

static void dying_task_print(task_struct* p, void* arg)
{
	int cpu = *static_cast<int*>(arg);
	if (task_cpu(p) == cpu && task_on_rq_queued(p))
		printk("%s\tpid: %d, name: %s\n", KERN_WARNING, p->pid, p->command_name);
}

// Printed after the queue's lock is dropped: the task-list lock comes first.
static void dying_report(int cpu, unsigned int nr_queued)
{
	WARN(1, "Dying CPU not properly vacated!\n");
	printk("%sCPU%d enqueued tasks (%u total):\n", KERN_WARNING, cpu, nr_queued);
	task_list_walk(dying_task_print, &cpu);
}

int sched_dying_step(unsigned int cpu)
{
	int c = static_cast<int>(cpu);
	run_queue* rq = cpu_rq(c);
	unsigned long flags = runq_lock_irqsave(rq);
	runq_update_clock(rq);
	unsigned int nr_queued = rq->nr_queued;
	bool vacated = nr_queued == 1 && !rq->pinned_count;
	runq_unlock_irqrestore(rq, flags);
	if (!vacated)
		dying_report(c, nr_queued);
	loadavg_migrate(rq);
	return 0;
}

void idle_exit_mm()
{
	task_struct* self = get_current();
	BUG_ON(cpumask_test_cpu(raw_smp_processor_id(), cpu_online_mask));
	BUG_ON(self != this_rq()->idle_task);
	if (!self->mm_in_use)
		return;
	unsigned long flags;
	local_irq_save(flags);
	mm_load_irqs_off(self->mm_in_use, nullptr, self);
	self->mm_in_use = nullptr;
	local_irq_restore(flags);
}

} // namespace tarvo
