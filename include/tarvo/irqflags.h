// Local interrupt disabling, as macros over the architecture's primitives so
// that the saved flags variable is named at the call site.
#pragma once

#include <asm/irqflags.h>

#define local_irq_disable() ::tarvo::arch_local_irq_disable()
#define local_irq_enable() ::tarvo::arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = ::tarvo::arch_local_irq_save())
#define local_irq_restore(flags) ::tarvo::arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = ::tarvo::arch_local_save_flags())
#define irqs_disabled() ::tarvo::arch_irqs_disabled_flags(::tarvo::arch_local_save_flags())
