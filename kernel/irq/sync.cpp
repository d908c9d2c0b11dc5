// Enabling, disabling and synchronising lines: the nested disable depth,
// and waiting until no handler of a line runs any more.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>

namespace tarvo {

void irq_disable_step(irq_desc* desc)
{
	if (desc->depth++ == 0)
		irq_line_disable(desc);
}

void irq_enable_step(irq_desc* desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	switch (desc->depth) {
	case 0:
		WARN(true, "Unbalanced enable for IRQ %d\n", static_cast<int>(irq));
		break;
	case 1:
		if (desc->core_state & IRQS_PM_SUSPENDED) {
			WARN(true, "Unbalanced enable for IRQ %d\n", static_cast<int>(irq));
			break;
		}
		desc->status |= IRQ_NOPROBE;
		(void)irq_line_start(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

// The line's controller state "being serviced", asked through the
// hierarchy; false when no level can tell.
static bool chip_says_active(irq_desc* desc)
{
	for (irq_data* d = &desc->top_data; d; d = d->parent) {
		if (d->chip && d->chip->get_irqchip_state) {
			bool active = false;
			return d->chip->get_irqchip_state(d, IRQ_LINE_STATE_ACTIVE, &active) == 0 && active;
		}
	}
	return false;
}

void irq_sync_hardirq(irq_desc* desc, bool sync_chip)
{
	bool busy;
	do {
		while (desc_state_test(desc, IRQ_STATE_IN_PROGRESS))
			cpu_relax();
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		busy = desc_state_test(desc, IRQ_STATE_IN_PROGRESS) || (sync_chip && chip_says_active(desc));
		spin_unlock_irqrestore(&desc->lock, flags);
	} while (busy);
}

static bool disable_nosync(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, true, IRQ_GET_DESC_CHECK_KIND);
	if (!desc)
		return false;
	irq_disable_step(desc);
	irq_desc_put_locked(desc, flags, true);
	return true;
}

void disable_irq_nosync(unsigned int irq) { (void)disable_nosync(irq); }

void disable_irq(unsigned int irq)
{
	if (disable_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!disable_nosync(irq))
		return false;
	return synchronize_hardirq(irq);
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, true, IRQ_GET_DESC_CHECK_KIND);
	if (!desc)
		return;
	if (desc_chip(desc) == &no_irq_chip)
		pr_err("enable_irq before setup/request_irq: irq %u\n", irq);
	else
		irq_enable_step(desc);
	irq_desc_put_locked(desc, flags, true);
}

bool synchronize_hardirq(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return true;
	irq_sync_hardirq(desc, false);
	return __atomic_load_n(&desc->active_threads, __ATOMIC_SEQ_CST) == 0;
}

void synchronize_irq(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return;
	irq_sync_hardirq(desc, true);
	irq_wait_threads(desc);
}

void irq_wake_thread(unsigned int irq, void* dev_id)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(desc->status & IRQ_PERCPU_DEV))
		return;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action* a = desc->action; a; a = a->next) {
		if (a->dev_id == dev_id) {
			if (a->thread)
				irq_wake_thread_of(desc, a);
			break;
		}
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

} // namespace tarvo
