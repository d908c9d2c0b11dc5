// Per-thread processor state of the host platform: each thread is a CPU.
#include <asm/irqflags.h>
#include <asm/preempt.h>
#include <asm/smp.h>

#include "tarvo_host.h"

namespace {

thread_local unsigned long irq_flags = tarvo::X86_EFLAGS_IF;

} // namespace

namespace tarvo_host {

__thread int cpu_preempt_depth;
__thread unsigned int cpu_number;

void set_current_cpu(unsigned int cpu) { cpu_number = cpu; }

} // namespace tarvo_host

namespace tarvo {

unsigned long arch_local_save_flags() { return irq_flags; }
void arch_local_irq_disable() { irq_flags &= ~X86_EFLAGS_IF; }
void arch_local_irq_enable() { irq_flags |= X86_EFLAGS_IF; }

unsigned long arch_local_irq_save()
{
	unsigned long flags = irq_flags;
	arch_local_irq_disable();
	return flags;
}

void arch_local_irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		arch_local_irq_enable();
}

} // namespace tarvo

namespace tarvo {

// Host tests run "after start-up": interrupts may be on.
bool irqs_off_at_boot = false;

} // namespace tarvo
