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

namespace tarvo {

// Keeps local interrupts off for a scope and puts back the state it found
// on every path out. restore() gives the saved state back early, for a
// stretch that may take other locks or allocate; save() turns interrupts
// off again. The destructor restores only while saved.
class IrqSaveGuard {
public:
	IrqSaveGuard() : flags_(arch_local_irq_save()) {}
	~IrqSaveGuard()
	{
		if (saved_)
			arch_local_irq_restore(flags_);
	}
	IrqSaveGuard(const IrqSaveGuard&) = delete;
	IrqSaveGuard& operator=(const IrqSaveGuard&) = delete;

	void restore()
	{
		arch_local_irq_restore(flags_);
		saved_ = false;
	}
	void save()
	{
		flags_ = arch_local_irq_save();
		saved_ = true;
	}

private:
	unsigned long flags_;
	bool saved_ = true;
};

} // namespace tarvo
