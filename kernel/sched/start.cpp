// Scheduler start-up: the boot flow becomes the boot CPU's idle task
// (swapper/0) and every possible CPU's run queue becomes usable.
//
// The boot task exists from the first instruction: its record is static
// and its stack is the image's initial stack, so that "the current task"
// means something before the scheduler starts.
#include <asm/percpu.h>
#include <asm/thread_state.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/sched_topology.h>
#include <tarvo/sprintf.h>

#include <tarvo/cpuhotplug.h>

#include "sched.h"

extern "C" char init_stack[];

namespace tarvo {

task_struct init_task = {
	.thread_flags = 0,
	.syscall_work = 0,
	.cpu = 0,
	.state = TASK_RUNNING,
	.saved_state = 0,
	.flags = TF_KTHREAD,
	.running_on_cpu = 1,
	.queue_state = TASK_NOT_QUEUED,
	.wakelist_node = {},
	.recent_cpu = 0,
	.wake_cpu_hint = 0,
	.effective_prio = DEFAULT_PRIO,
	.nice_prio = DEFAULT_PRIO,
	.policy_prio = DEFAULT_PRIO,
	.rt_priority = 0,
	.policy = POLICY_NORMAL,
	.sched_class = &fair_class,
	.fair = {},
	.server = nullptr,
	.allowed_cpu_count = 1,
	.effective_cpus = &init_task.allowed_cpus,
	.allowed_cpus = { { 1 } },
	.migrate_disable_depth = 0,
	.migrate_flags = 0,
	.reset_on_fork = 0,
	.contributes_to_load = 0,
	.migrated_event = 0,
	.remote_wakeup = 0,
	.io_waiting = 0,
	.voluntary_switches = 0,
	.involuntary_switches = 0,
	.wake_lock = {},
	.wake_queue_next = nullptr,
	.pi = TASK_PI_STATE_INIT,
	.stack = init_stack,
	.stack_refs = 1,
	.refs = 2,
	.visible_refs = 2,
	.task_link = { &init_task.task_link, &init_task.task_link },
	.pid = 0,
	.tgid = 0,
	.command_name = "swapper",
};

static bool scheduler_running;

static void runq_init(run_queue* rq, int cpu)
{
	spin_lock_init(&rq->lock);
	rq->nr_queued = 0;
	fair_rq_init(&rq->fair);
	rq->next_balance = READ_ONCE(jiffies);
	rq->cpu = cpu;
	rq->online = 0;
	rq->idle_since = 0;
	rq->avg_idle_ns = 1000000;
	rq->max_newidle_cost = 500000;
	INIT_LIST_HEAD(&rq->fair_tasks);
	rq->capacity = 1024;
	rq->cpu_capacity = 1024;
	rq->balance_callbacks = nullptr;
	__atomic_store_n(&rq->iowait_count, 0, __ATOMIC_RELAXED);
}

void sched_reset_entities(task_struct* p);

void idle_task_init(task_struct* task, int cpu)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long flags;
	spin_lock_irqsave(&task->wake_lock, flags);
	runq_lock(rq);
	task->state = TASK_RUNNING;
	task->fair.run_start = sched_clock_cpu(cpu);
	task->flags |= TF_KTHREAD | TF_NO_SETAFFINITY;
	cpumask_clear(&task->allowed_cpus);
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &task->allowed_cpus);
	task->effective_cpus = &task->allowed_cpus;
	task->allowed_cpu_count = 1;
	task->cpu = static_cast<unsigned int>(cpu);
	task->wake_cpu_hint = cpu;
	rq->idle_task = task;
	rq->current_task = task;
	task->queue_state = TASK_QUEUED;
	task->running_on_cpu = 1;
	runq_unlock(rq);
	spin_unlock_irqrestore(&task->wake_lock, flags);

	if (cpu == static_cast<int>(raw_smp_processor_id()))
		preempt_word_set(PREEMPT_NEED_RESCHED_BIT);
	task->sched_class = &idle_class;
	(void)snprintf(task->command_name, sizeof(task->command_name), "%s/%d", "swapper", cpu);
}

// The other CPUs are up: the first process (and what it starts) may run on
// any of them.
void sched_init_smp()
{
	task_struct* p = get_current();
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	cpumask_copy(&p->allowed_cpus, cpu_possible_mask);
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_cpu_count = static_cast<int>(cpumask_weight(cpu_possible_mask));
	spin_unlock_irqrestore(&p->wake_lock, flags);
	partition_domains();
	sched_smp_ready_mark();
}

void sched_start_boot()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		runq_init(cpu_rq(static_cast<int>(cpu)), static_cast<int>(cpu));

	task_struct* boot = get_current();
	task_set_weight(boot, false);
	boot->fair.slice = READ_ONCE(fair_base_slice_ns);
	sched_reset_entities(boot);
	idle_task_init(boot, static_cast<int>(raw_smp_processor_id()));
	housekeeping_init();
	cpu_rq(static_cast<int>(raw_smp_processor_id()))->online = 1;
	WRITE_ONCE(scheduler_running, true);
}

// A tuning knob that no longer exists: accepted, warned about, ignored.
static int sched_thermal_decay_shift_setup(char*)
{
	pr_warn("Ignoring the deprecated sched_thermal_decay_shift= option\n");
	return 1;
}
__setup("sched_thermal_decay_shift=", sched_thermal_decay_shift_setup);

bool sched_is_running() { return READ_ONCE(scheduler_running); }

// What the log and the start-up driver ask of the running context.
u32 log_current_pid() { return static_cast<u32>(get_current()->pid); }
int task_pid_nr_current() { return get_current()->pid; }

// What the interrupt core asks of the running task.
bool current_is_idle_task() { return is_idle_task(get_current()); }
unsigned int* current_task_flags() { return &get_current()->flags; }

} // namespace tarvo
