// Host stand-in for the processor's interrupt flag: one flag per thread,
// since each test thread plays one CPU.
#pragma once

namespace tarvo {

constexpr unsigned long X86_EFLAGS_IF = 1UL << 9;

unsigned long arch_local_save_flags();
void arch_local_irq_disable();
void arch_local_irq_enable();
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);

inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }

} // namespace tarvo
