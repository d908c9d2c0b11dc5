// CPU stoppers: a per-CPU thread of the stop class that runs queued stop
// works in order with preemption off, and on top of it stopping one CPU,
// several, the whole machine or one core.
//
// A stopper accepts works only while enabled (its CPU is up); a work queued
// to a disabled stopper is refused at once and its tracker counted down, so
// no caller waits for a CPU that is going away.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/kthread.h>
#include <tarvo/mutex.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>
#include <tarvo/spinlock.h>
#include <tarvo/stop_machine.h>

#include <asm/processor.h>

namespace tarvo {

namespace {

struct stopper_cpu_state {
	task_struct* thread;
	spinlock_t lock; // guards enabled and works; taken with interrupts off
	bool enabled;
	list_links works;
	stopper_work stop_work; // this CPU's part of a multi-CPU stop
	cpu_stop_fn_t running_fn;
	unsigned long running_caller;
};

stopper_cpu_state stoppers[NR_CPUS];
DEFINE_MUTEX(stop_cpus_mutex); // one multi-CPU stop at a time
bool stop_machine_initialized;

unsigned long caller_address() { return reinterpret_cast<unsigned long>(__builtin_return_address(0)); }

void tracker_init(stopper_done* done, unsigned int nr_todo)
{
	done->nr_todo = static_cast<int>(nr_todo);
	done->ret = 0;
	init_completion(&done->done);
}

void tracker_signal(stopper_done* done)
{
	if (__atomic_sub_fetch(&done->nr_todo, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&done->done);
}

// Preemption off. True if the stopper took the work.
bool cpu_stop_queue(unsigned int cpu, stopper_work* work)
{
	stopper_cpu_state* s = &stoppers[cpu];
	unsigned long flags;
	spin_lock_irqsave(&s->lock, flags);
	bool enabled = s->enabled;
	if (enabled)
		list_add_tail(&work->list, &s->works);
	else if (work->done)
		tracker_signal(work->done);
	spin_unlock_irqrestore(&s->lock, flags);
	if (enabled)
		wake_up_process(s->thread);
	return enabled;
}

stopper_work* stopper_take_work(stopper_cpu_state* s)
{
	stopper_work* work = nullptr;
	spin_lock_irq(&s->lock);
	if (!list_empty(&s->works)) {
		work = list_first_entry(&s->works, stopper_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_irq(&s->lock);
	return work;
}

void stopper_thread_run(unsigned int cpu)
{
	stopper_cpu_state* s = &stoppers[cpu];
	for (;;) {
		stopper_work* work = stopper_take_work(s);
		if (!work)
			return;
		cpu_stop_fn_t fn = work->fn;
		void* arg = work->arg;
		stopper_done* done = work->done;
		s->running_fn = fn;
		s->running_caller = work->caller;
		preempt_count_add(1);
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			tracker_signal(done);
		}
		preempt_count_sub(1);
		s->running_fn = nullptr;
		s->running_caller = 0;
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", reinterpret_cast<void*>(fn), arg);
	}
}

int stopper_should_run(unsigned int cpu)
{
	stopper_cpu_state* s = &stoppers[cpu];
	unsigned long flags;
	spin_lock_irqsave(&s->lock, flags);
	bool run = !list_empty(&s->works);
	spin_unlock_irqrestore(&s->lock, flags);
	return run;
}

task_struct** stopper_slot(unsigned int cpu) { return &stoppers[cpu].thread; }

void stopper_create(unsigned int cpu) { set_stop_task(static_cast<int>(cpu), stoppers[cpu].thread); }

void stopper_park(unsigned int cpu) { WARN_ON(!list_empty(&stoppers[cpu].works)); }

smp_hotplug_thread stopper_threads = {
	.thread_slot = stopper_slot,
	.list = {},
	.thread_should_run = stopper_should_run,
	.thread_fn = stopper_thread_run,
	.create = stopper_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = stopper_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

// Every stopper's reserved work is filled before any is queued, with
// preemption off across the queueing so that no stopper of the set can
// start on its part while this CPU is still handing parts out.
bool queue_stop_works(const cpumask* cpus, cpu_stop_fn_t fn, void* arg, stopper_done* done, unsigned long caller)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpus) {
		stopper_work* work = &stoppers[cpu].stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->caller = caller;
	}
	bool queued = false;
	preempt_disable();
	for_each_cpu(cpu, cpus) queued |= cpu_stop_queue(cpu, &stoppers[cpu].stop_work);
	preempt_enable();
	return queued;
}

int stop_many_locked(const cpumask* cpus, cpu_stop_fn_t fn, void* arg, unsigned long caller)
{
	stopper_done done;
	tracker_init(&done, cpumask_weight(cpus));
	if (!queue_stop_works(cpus, fn, arg, &done, caller))
		return -ENOENT;
	wait_for_completion(&done.done);
	return done.ret;
}

void msdata_init(machine_stop_data* msdata, cpu_stop_fn_t fn, void* data, const cpumask* active, int threads)
{
	msdata->fn = fn;
	msdata->data = data;
	msdata->num_threads = threads;
	msdata->active_cpus = active;
	msdata->state = machine_stop_state::none;
	msdata->thread_ack = 0;
	machine_stop_set_state(msdata, machine_stop_state::prepare);
}

struct stop_from_interrupt {
	machine_stop_data* msdata;
	int left; // atomic: participants still in the state machine
	int ret;  // the last non-zero result of one of them
};

void machine_stop_from_interrupt(void* arg)
{
	auto* side = static_cast<stop_from_interrupt*>(arg);
	int ret = machine_stop_cpu(side->msdata);
	if (ret)
		WRITE_ONCE(side->ret, ret);
	__atomic_sub_fetch(&side->left, 1, __ATOMIC_RELEASE);
}

} // namespace

int cpu_stop_one(unsigned int cpu, cpu_stop_fn_t fn, void* arg)
{
	stopper_done done;
	tracker_init(&done, 1);
	stopper_work work = { {}, fn, caller_address(), arg, &done };
	INIT_LIST_HEAD(&work.list);
	preempt_disable();
	bool queued = cpu_stop_queue(cpu, &work);
	preempt_enable();
	if (!queued)
		return -ENOENT;
	// Let a stopper on this CPU run before waiting for it.
	cond_resched();
	wait_for_completion(&done.done);
	return done.ret;
}

bool stop_machine_cpu_queue(unsigned int cpu, cpu_stop_fn_t fn, void* arg, stopper_work* work)
{
	*work = stopper_work{ {}, fn, caller_address(), arg, nullptr };
	INIT_LIST_HEAD(&work->list);
	preempt_disable();
	bool queued = cpu_stop_queue(cpu, work);
	preempt_enable();
	return queued;
}

int cpu_stop_many(const cpumask* cpus, cpu_stop_fn_t fn, void* arg)
{
	MutexGuard guard(stop_cpus_mutex);
	return stop_many_locked(cpus, fn, arg, caller_address());
}

int stop_machine_run(cpu_stop_fn_t fn, void* data, const cpumask* cpus)
{
	if (!stop_machine_initialized) {
		// Early start-up: only this CPU runs, and stopping it is keeping
		// its interrupts off.
		WARN_ON_ONCE(num_online_cpus() > 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}
	// An online CPU whose stopper does not run yet takes no tasks: it
	// joins from its call-function interrupt instead.
	cpumask with_stopper, without;
	cpumask_clear(&with_stopper);
	cpumask_clear(&without);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) cpumask_set_cpu(cpu, READ_ONCE(stoppers[cpu].enabled) ? &with_stopper : &without);
	machine_stop_data msdata;
	msdata_init(&msdata, fn, data, cpus, static_cast<int>(num_online_cpus()));
	stop_from_interrupt side = { &msdata, static_cast<int>(cpumask_weight(&without)), 0 };
	MutexGuard guard(stop_cpus_mutex);
	if (side.left) {
		preempt_disable();
		smp_call_function_many(&without, machine_stop_from_interrupt, &side, false);
		preempt_enable();
	}
	int ret = stop_many_locked(&with_stopper, machine_stop_cpu, &msdata, caller_address());
	// Their last access is the count: msdata and side live until then.
	while (__atomic_load_n(&side.left, __ATOMIC_ACQUIRE))
		cpu_relax();
	return ret ? ret : side.ret;
}

int stop_machine(cpu_stop_fn_t fn, void* data, const cpumask* cpus)
{
	cpus_read_lock();
	int ret = stop_machine_run(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void* arg)
{
	const cpumask* siblings = topology_sibling_cpumask(cpu);
	machine_stop_data msdata;
	msdata_init(&msdata, fn, arg, siblings, static_cast<int>(cpumask_weight(siblings)));
	MutexGuard guard(stop_cpus_mutex);
	return stop_many_locked(siblings, machine_stop_cpu, &msdata, caller_address());
}

int stop_machine_inactive(cpu_stop_fn_t fn, void* data, const cpumask* cpus)
{
	BUG_ON(cpumask_test_cpu(smp_processor_id(), cpu_active_mask));
	machine_stop_data msdata;
	msdata_init(&msdata, fn, data, cpus, static_cast<int>(cpumask_weight(cpu_active_mask)) + 1);
	// This context cannot sleep.
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	stopper_done done;
	tracker_init(&done, cpumask_weight(cpu_active_mask));
	(void)queue_stop_works(cpu_active_mask, machine_stop_cpu, &msdata, &done, caller_address());
	int ret = machine_stop_cpu(&msdata);
	while (!completion_done(&done.done))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ? ret : done.ret;
}

static void stopper_set_enabled(unsigned int cpu, bool enabled)
{
	stopper_cpu_state* s = &stoppers[cpu];
	unsigned long flags;
	spin_lock_irqsave(&s->lock, flags);
	s->enabled = enabled;
	spin_unlock_irqrestore(&s->lock, flags);
}

void cpu_stopper_park(unsigned int cpu)
{
	stopper_set_enabled(cpu, false);
	if (stoppers[cpu].thread)
		(void)kthread_park(stoppers[cpu].thread);
}

void cpu_stopper_unpark(unsigned int cpu)
{
	stopper_set_enabled(cpu, true);
	if (stoppers[cpu].thread)
		kthread_unpark(stoppers[cpu].thread);
}

void stopper_print_info(const char* log_lvl, task_struct* task)
{
	unsigned int cpu = task_cpu(task);
	if (cpu >= nr_cpu_ids || stoppers[cpu].thread != task)
		return;
	printk("%sStopper: %pS <- %pS\n", log_lvl, reinterpret_cast<void*>(stoppers[cpu].running_fn),
	       reinterpret_cast<void*>(stoppers[cpu].running_caller));
}

static int __init stopper_setup()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		spin_lock_init(&stoppers[cpu].lock);
		INIT_LIST_HEAD(&stoppers[cpu].works);
		INIT_LIST_HEAD(&stoppers[cpu].stop_work.list);
	}
	BUG_ON(smpboot_register_percpu_thread(&stopper_threads));
	cpu_stopper_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(stopper_setup);

} // namespace tarvo
