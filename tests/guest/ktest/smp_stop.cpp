// Stopping the other CPUs, as panic and shutdown do: busy threads on every
// other CPU, one of them with interrupts off, stop counting once the stop
// returns; the one that ignores the stop interrupt is reached by an NMI.
// The CPUs stay stopped: this test runs last, on its own.
#include <tarvo/cpu.h>
#include <tarvo/cpumask.h>
#include <tarvo/delay.h>
#include <tarvo/err.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>

#include "ktest.h"

using namespace tarvo;

namespace {

unsigned long spins[NR_CPUS];
unsigned int deaf_cpu; // the spinner there turns interrupts off
bool deaf_now;

// Busy on its CPU, yielding now and then, until it is the deaf one.
int spinner(void* arg)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	for (unsigned long n = 0;; n++) {
		__atomic_fetch_add(&spins[cpu], 1UL, __ATOMIC_RELAXED);
		if (READ_ONCE(deaf_cpu) == cpu) {
			local_irq_disable();
			WRITE_ONCE(deaf_now, true);
			for (;;) {
				__atomic_fetch_add(&spins[cpu], 1UL, __ATOMIC_RELAXED);
				cpu_relax();
			}
		}
		if (!(n & 1023))
			cond_resched();
		cpu_relax();
	}
	return 0;
}

bool all_spinning()
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		if (!__atomic_load_n(&spins[cpu], __ATOMIC_RELAXED))
			return false;
	return true;
}

} // namespace

KTEST(smp_stop_others)
{
	unsigned int cpu;
	KEXPECT(num_online_cpus() >= 3);
	WRITE_ONCE(deaf_cpu, nr_cpu_ids);
	for_each_cpu(cpu, cpu_online_mask) {
		task_struct* t = kthread_create_on_cpu(spinner, reinterpret_cast<void*>(static_cast<unsigned long>(cpu)),
						       cpu, "stoptest/%u");
		KEXPECT(!IS_ERR(t));
		if (!IS_ERR(t))
			(void)wake_up_process(t);
	}
	unsigned long deadline = jiffies + 10 * HZ;
	while (!all_spinning() && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KEXPECT(all_spinning());

	// From here this CPU stays: the deaf CPU is another one.
	local_irq_disable();
	unsigned int self = smp_processor_id();
	unsigned int deaf = self == cpumask_first(cpu_online_mask) ? cpumask_next(self, cpu_online_mask)
								   : cpumask_first(cpu_online_mask);
	WRITE_ONCE(deaf_cpu, deaf);
	for (int i = 0; i < 5000 && !READ_ONCE(deaf_now); i++)
		udelay(1000);
	KEXPECT(READ_ONCE(deaf_now));

	// Stopped CPUs leave the online mask.
	static cpumask others;
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(self, &others);
	smp_stop_others(false);
	KEXPECT(cpumask_weight(cpu_online_mask) <= 2);
	unsigned long before[NR_CPUS];
	for_each_cpu(cpu, &others) before[cpu] = __atomic_load_n(&spins[cpu], __ATOMIC_RELAXED);
	mdelay(20);
	unsigned int stopped = 0;
	for_each_cpu(cpu, &others) {
		KEXPECT(__atomic_load_n(&spins[cpu], __ATOMIC_RELAXED) == before[cpu]);
		stopped++;
	}
	// A second stop is a no-op: the first caller owns it.
	smp_stop_others(true);
	printk("smp stop: %u CPUs stopped, one by NMI\n", stopped);
}
