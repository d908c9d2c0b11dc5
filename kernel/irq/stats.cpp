// Interrupt counts of a line: per CPU, and for lines that are not per-CPU
// the total kept by the flow handlers.
#include "internal.h"

namespace tarvo {

unsigned int irq_stat_of_cpu(unsigned int irq, unsigned int cpu)
{
	RcuReadGuard rcu;
	irq_desc* desc = irq_desc_lookup(irq);
	return desc && desc_has_counts(desc) ? READ_ONCE(*per_cpu_ptr(desc->cpu_counts, cpu)) : 0;
}

unsigned int irq_stat_sum(irq_desc* desc, const cpumask* cpus)
{
	if (!(desc->status & (IRQ_PER_CPU | IRQ_PERCPU_DEV)) && !(desc->core_state & IRQS_IS_NMI))
		return READ_ONCE(desc->total_count);
	if (!desc_has_counts(desc))
		return 0;
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpus)
		sum += READ_ONCE(*per_cpu_ptr(desc->cpu_counts, cpu));
	return sum;
}

unsigned int irq_stat_total(unsigned int irq)
{
	RcuReadGuard rcu;
	irq_desc* desc = irq_desc_lookup(irq);
	return desc ? irq_stat_sum(desc, cpu_possible_mask) : 0;
}

} // namespace tarvo
