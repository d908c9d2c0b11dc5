// Per-CPU hotplug threads: a registered set gets a thread on each online
// CPU that runs its operations on that CPU, parks and unparks with the
// hotplug steps, and cleans up when unregistered.
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>
#include <tarvo/string.h>

#include "ktest.h"

using namespace tarvo;

namespace {

struct pc_counts {
	int setup, run, park, unpark, cleanup;
	bool wrong_cpu;
	bool want_run;
};

pc_counts counts;
task_struct* pc_threads[NR_CPUS];

void note_cpu(unsigned int cpu)
{
	if (cpu != smp_processor_id())
		WRITE_ONCE(counts.wrong_cpu, true);
}

task_struct** pc_slot(unsigned int cpu) { return &pc_threads[cpu]; }
int pc_should_run(unsigned int) { return READ_ONCE(counts.want_run); }
void pc_run(unsigned int cpu)
{
	note_cpu(cpu);
	WRITE_ONCE(counts.want_run, false);
	counts.run++;
}
void pc_setup(unsigned int cpu) { note_cpu(cpu); counts.setup++; }
void pc_park(unsigned int cpu) { note_cpu(cpu); counts.park++; }
void pc_unpark(unsigned int cpu) { note_cpu(cpu); counts.unpark++; }
void pc_cleanup(unsigned int, bool online)
{
	if (online)
		counts.cleanup++;
}

smp_hotplug_thread pc_set = {
	.thread_slot = pc_slot,
	.list = {},
	.thread_should_run = pc_should_run,
	.thread_fn = pc_run,
	.create = nullptr,
	.setup = pc_setup,
	.cleanup = pc_cleanup,
	.park = pc_park,
	.unpark = pc_unpark,
	.selfparking = false,
	.thread_comm = "ktest-pc/%u",
};

void settle() { (void)schedule_timeout_uninterruptible(3); }

void find_ksoftirqd(task_struct* p, void* arg)
{
	if (!strcmp(p->command_name, "ksoftirqd/0"))
		*static_cast<task_struct**>(arg) = p;
}

} // namespace

KTEST(task_smpboot_threads)
{
	task_struct* ksoftirqd = nullptr;
	task_list_walk(find_ksoftirqd, &ksoftirqd);
	KEXPECT(ksoftirqd && kthread_test_per_cpu(ksoftirqd) && (ksoftirqd->flags & TF_NO_SETAFFINITY));

	counts = {};
	KEXPECT(smpboot_register_percpu_thread(&pc_set) == 0);
	task_struct* t = pc_threads[0];
	KEXPECT(t && !strcmp(t->command_name, "ktest-pc/0"));
	settle();
	KEXPECT(counts.setup == 1 && counts.run == 0);

	WRITE_ONCE(counts.want_run, true);
	(void)wake_up_process(t);
	settle();
	KEXPECT(counts.run == 1);

	KEXPECT(smpboot_park_threads(0) == 0);
	KEXPECT(counts.park == 1 && READ_ONCE(t->state) == TASK_PARKED);
	KEXPECT(smpboot_unpark_threads(0) == 0);
	settle();
	KEXPECT(counts.unpark == 1);

	smpboot_unregister_percpu_thread(&pc_set);
	KEXPECT(pc_threads[0] == nullptr);
	KEXPECT(counts.cleanup == 1);
	KEXPECT(!counts.wrong_cpu);
	pr_info("smpboot: setup %d run %d park %d unpark %d cleanup %d\n", counts.setup, counts.run, counts.park,
		counts.unpark, counts.cleanup);
}
