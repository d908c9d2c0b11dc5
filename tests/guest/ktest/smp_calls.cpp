// Cross-CPU calls and stop-machine in the image: a call reaches every online
// CPU and runs there with interrupts off; CPUs that are not online refuse;
// stop-machine runs its function on the CPUs asked, from their stoppers,
// with every online CPU's interrupts off.
#include <tarvo/cpu.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/stop_machine.h>
#include <tarvo/string.h>

#include <asm/tsc.h>

#include "ktest.h"

using namespace tarvo;

namespace {

struct call_note {
	int runs[NR_CPUS];
	bool irqs_on_somewhere;
};

void note_here(void* arg)
{
	auto* n = static_cast<call_note*>(arg);
	__atomic_fetch_add(&n->runs[smp_processor_id()], 1, __ATOMIC_RELAXED);
	if (!irqs_disabled())
		WRITE_ONCE(n->irqs_on_somewhere, true);
}

bool odd_cpu(int cpu, void*) { return cpu & 1; }

unsigned int first_absent_cpu()
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (!cpumask_test_cpu(cpu, cpu_online_mask))
			return cpu;
	return nr_cpu_ids;
}

} // namespace

KTEST(smp_call_every_cpu)
{
	static call_note n;
	n = {};
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		KEXPECT(smp_call_function_single(static_cast<int>(cpu), note_here, &n, 1) == 0);
		KEXPECT(n.runs[cpu] == 1);
	}
	// Without waiting, each CPU still runs it once.
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(smp_call_function_single(static_cast<int>(cpu), note_here, &n, 0) == 0);
	kick_all_cpus_sync();
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(READ_ONCE(n.runs[cpu]) == 2);

	KEXPECT(smp_call_function_single(static_cast<int>(nr_cpu_ids), note_here, &n, 1) == -ENXIO);
	unsigned int absent = first_absent_cpu();
	if (absent < nr_cpu_ids)
		KEXPECT(smp_call_function_single(static_cast<int>(absent), note_here, &n, 1) == -ENXIO);

	n = {};
	on_each_cpu(note_here, &n, 1);
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(n.runs[cpu] == 1);
	n = {};
	on_each_cpu_cond_mask(odd_cpu, note_here, &n, true, cpu_online_mask);
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(n.runs[cpu] == static_cast<int>(cpu & 1));
	KEXPECT(!n.irqs_on_somewhere);

	// The round trip of a waiting call to the next CPU, for the record.
	unsigned int self = raw_smp_processor_id();
	unsigned int other = cpumask_next(static_cast<int>(self), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	constexpr int rounds = 1000;
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++)
		(void)smp_call_function_single(static_cast<int>(other), note_here, &n, 1);
	u64 cycles = (rdtsc() - start) / rounds;
	pr_info("smp: %u CPUs called; round trip CPU %u -> %u: %llu cycles\n", num_online_cpus(), self, other,
		static_cast<unsigned long long>(cycles));
}

namespace {

struct stop_note {
	int runs[NR_CPUS];
	int irqs_on;
	int not_stopper;
	int fail_on;
};

int stop_here(void* arg)
{
	auto* n = static_cast<stop_note*>(arg);
	unsigned int cpu = smp_processor_id();
	n->runs[cpu]++;
	if (!irqs_disabled())
		n->irqs_on++;
	// A CPU that takes no tasks yet joins from its call interrupt.
	if (cpumask_test_cpu(cpu, cpu_active_mask) && strncmp(get_current()->command_name, "migration/", 10) != 0)
		n->not_stopper++;
	return static_cast<int>(cpu) == n->fail_on ? -EIO : 0;
}

int stop_one_here(void* arg)
{
	auto* n = static_cast<stop_note*>(arg);
	n->runs[smp_processor_id()]++;
	// Stop works run with preemption off.
	if (!preempt_count())
		n->irqs_on++;
	return 7;
}

} // namespace

KTEST(smp_stop_machine)
{
	static stop_note n;
	n = {};
	n.fail_on = -1;
	unsigned int first = cpumask_first(cpu_online_mask);
	KEXPECT(stop_machine(stop_here, &n, nullptr) == 0);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(n.runs[cpu] == (cpu == first ? 1 : 0));
	KEXPECT(n.irqs_on == 0 && n.not_stopper == 0);

	// Every online CPU runs it; one failure is the answer.
	n = {};
	for_each_cpu(cpu, cpu_online_mask) n.fail_on = static_cast<int>(cpu);
	KEXPECT(stop_machine(stop_here, &n, cpu_online_mask) == -EIO);
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(n.runs[cpu] == 1);
	KEXPECT(n.irqs_on == 0 && n.not_stopper == 0);

	n = {};
	// Only CPUs that take tasks have their stoppers running.
	for_each_cpu(cpu, cpu_online_mask) {
		bool active = cpumask_test_cpu(cpu, cpu_active_mask);
		KEXPECT(cpu_stop_one(cpu, stop_one_here, &n) == (active ? 7 : -ENOENT));
		KEXPECT(n.runs[cpu] == (active ? 1 : 0));
	}
	KEXPECT(n.irqs_on == 0);
	unsigned int absent = first_absent_cpu();
	if (absent < nr_cpu_ids)
		KEXPECT(cpu_stop_one(absent, stop_one_here, &n) == -ENOENT);
	pr_info("stop_machine: %u CPUs stopped\n", num_online_cpus());
}
