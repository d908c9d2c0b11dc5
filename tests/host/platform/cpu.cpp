// Per-thread processor state of the host platform: each thread is a CPU.
#include <asm/irqflags.h>
#include <asm/preempt.h>
#include <asm/smp.h>

#include "tarvo_host.h"

namespace {

thread_local unsigned long irq_flags = tarvo::X86_EFLAGS_IF;
thread_local int preempt_depth;
thread_local unsigned int current_cpu;

} // namespace

namespace tarvo_host {

void set_current_cpu(unsigned int cpu) { current_cpu = cpu; }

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

int preempt_count() { return preempt_depth; }
void preempt_count_add(int n) { preempt_depth += n; }
void preempt_count_sub(int n) { preempt_depth -= n; }

unsigned int raw_smp_processor_id() { return current_cpu; }

} // namespace tarvo

namespace tarvo {

// Host tests run "after start-up": interrupts may be on.
bool irqs_off_at_boot = false;

} // namespace tarvo
