// Per-CPU hotplug threads: creation per online CPU at registration, the
// hotplug steps that create, unpark and park them, and the thread loop.
#include <tarvo/bug.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/printk.h>
#include <tarvo/sched_fork.h>
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/mutex.h>
#include <tarvo/sched.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>

namespace tarvo {

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock); // the list, registration and the hotplug steps

enum smpboot_status : unsigned int {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	smp_hotplug_thread* ht;
};

static void hotplug_read_lock() { cpus_read_lock(); }

static void hotplug_read_unlock() { cpus_read_unlock(); }

static int smpboot_thread_fn(void* data)
{
	auto* td = static_cast<smpboot_thread_data*>(data);
	smp_hotplug_thread* ht = td->ht;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpumask_test_cpu(td->cpu, cpu_online_mask));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());
		if (td->status == HP_THREAD_NONE) {
			__set_current_state(TASK_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (td->status == HP_THREAD_PARKED) {
			__set_current_state(TASK_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->thread_should_run(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

static int thread_create_for_cpu(smp_hotplug_thread* ht, unsigned int cpu)
{
	task_struct** slot = ht->thread_slot(cpu);
	if (*slot)
		return 0;
	auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	task_struct* t = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(t)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(t));
	}
	kthread_mark_per_cpu(t, static_cast<int>(cpu));
	// Parked until its CPU is up (or its service says so).
	(void)kthread_park(t);
	get_task_struct(t);
	*slot = t;
	if (ht->create) {
		if (!task_wait_until_inactive(t, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

static void thread_unpark_for_cpu(smp_hotplug_thread* ht, unsigned int cpu)
{
	if (!ht->selfparking)
		kthread_unpark(*ht->thread_slot(cpu));
}

static void thread_park_for_cpu(smp_hotplug_thread* ht, unsigned int cpu)
{
	task_struct* t = *ht->thread_slot(cpu);
	if (t && !ht->selfparking)
		(void)kthread_park(t);
}

static void threads_destroy(smp_hotplug_thread* ht)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		task_struct** slot = ht->thread_slot(cpu);
		task_struct* t = *slot;
		if (!t)
			continue;
		(void)kthread_stop_put(t);
		*slot = nullptr;
	}
}

int smpboot_register_percpu_thread(smp_hotplug_thread* ht)
{
	int ret = 0;
	hotplug_read_lock();
	mutex_lock(&smpboot_threads_lock);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		ret = thread_create_for_cpu(ht, cpu);
		if (ret) {
			threads_destroy(ht);
			goto out;
		}
		thread_unpark_for_cpu(ht, cpu);
	}
	list_add(&ht->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	hotplug_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread* ht)
{
	hotplug_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&ht->list);
	threads_destroy(ht);
	mutex_unlock(&smpboot_threads_lock);
	hotplug_read_unlock();
}

int smpboot_create_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	smp_hotplug_thread* ht;
	list_for_each_entry(ht, &hotplug_threads, list) {
		int ret = thread_create_for_cpu(ht, cpu);
		if (ret)
			return ret;
	}
	return 0;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	smp_hotplug_thread* ht;
	list_for_each_entry(ht, &hotplug_threads, list)
		thread_unpark_for_cpu(ht, cpu);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	smp_hotplug_thread* ht;
	list_for_each_entry_reverse(ht, &hotplug_threads, list)
		thread_park_for_cpu(ht, cpu);
	return 0;
}

} // namespace tarvo

namespace tarvo {

// --- Idle tasks ------------------------------------------------------------------------

static task_struct* idle_threads[NR_CPUS];

// Never runs: an idle task starts on its own CPU's start-up path.
static int idle_never_entered(void*)
{
	BUG();
	return 0;
}

static task_struct* idle_thread_create(unsigned int cpu)
{
	clone_request req = {};
	req.flags = CL_SHARE_FS | CL_SHARE_FILES;
	req.idle = 1;
	req.entry = idle_never_entered;
	task_struct* t = task_create(nullptr, 0, -1, &req);
	if (IS_ERR(t))
		return nullptr;
	idle_task_init(t, static_cast<int>(cpu));
	t->flags |= TF_IDLE;
	return t;
}

void idle_threads_init()
{
	unsigned int boot = smp_processor_id(), cpu;
	idle_threads[boot] = get_current();
	for_each_possible_cpu(cpu) {
		if (cpu == boot || idle_threads[cpu])
			continue;
		idle_threads[cpu] = idle_thread_create(cpu);
		if (!idle_threads[cpu])
			pr_err("smpboot: no idle task for CPU %u\n", cpu);
	}
}

task_struct* idle_thread_get(unsigned int cpu) { return cpu < NR_CPUS ? idle_threads[cpu] : nullptr; }

} // namespace tarvo
