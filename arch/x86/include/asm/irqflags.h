// The processor's interrupt flag.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

constexpr unsigned long X86_EFLAGS_IF = 1UL << 9;

__always_inline unsigned long arch_local_save_flags()
{
	unsigned long flags;
	asm volatile("pushf; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}

__always_inline void arch_local_irq_disable() { asm volatile("cli" : : : "memory"); }
__always_inline void arch_local_irq_enable() { asm volatile("sti" : : : "memory"); }

__always_inline unsigned long arch_local_irq_save()
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

__always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		arch_local_irq_enable();
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }

} // namespace tarvo
