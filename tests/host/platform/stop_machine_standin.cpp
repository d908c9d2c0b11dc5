// Stop-machine for host tests that do not link kernel/stop_machine.cpp: the
// caller runs the function with its interrupts off, as the image does
// before the stoppers exist.
#include <tarvo/irqflags.h>
#include <tarvo/stop_machine.h>

namespace tarvo {

int stop_machine(cpu_stop_fn_t fn, void* data, const cpumask*)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}

} // namespace tarvo
