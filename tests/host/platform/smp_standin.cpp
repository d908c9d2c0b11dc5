// Cross-CPU calls for host tests that do not link kernel/smp.cpp (the time
// and interrupt cores make a few): the calling thread plays the target CPU
// for the length of the call, with its interrupts off. Tests of the call
// queues link kernel/smp.cpp, whose definitions take the place of these.
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/smp.h>

#include "tarvo_host.h"

namespace tarvo {

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int)
{
	if (cpu < 0 || static_cast<unsigned int>(cpu) >= nr_cpu_ids ||
	    !cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask))
		return -ENXIO;
	unsigned int self = raw_smp_processor_id();
	tarvo_host::set_current_cpu(static_cast<unsigned int>(cpu));
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	tarvo_host::set_current_cpu(self);
	return 0;
}

} // namespace tarvo
