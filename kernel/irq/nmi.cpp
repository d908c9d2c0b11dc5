// Lines delivered as NMIs: never shared, never threaded, only at the root
// of a hierarchy on a chip that can deliver them, and enabled by hand.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>

namespace tarvo {

static bool supports_nmi(irq_desc* desc)
{
	irq_data* d = &desc->top_data;
	return !d->parent && !d->chip->bus_lock && (d->chip->flags & IRQ_CHIP_NMI);
}

static int nmi_setup(irq_desc* desc)
{
	irq_chip* chip = desc_chip(desc);
	return chip->nmi_setup ? chip->nmi_setup(&desc->top_data) : -EINVAL;
}

static void nmi_teardown(irq_desc* desc)
{
	irq_chip* chip = desc_chip(desc);
	if (chip->nmi_teardown)
		chip->nmi_teardown(&desc->top_data);
}

// Descriptor lock held: undoes an NMI request; the action's name.
static const char* cleanup_nmi(irq_desc* desc)
{
	irq_action* act = desc->action;
	desc->core_state &= ~IRQS_IS_NMI;
	if (!act)
		return nullptr;
	const char* name = act->name;
	irq_pm_unaccount_action(desc, act);
	desc->action = nullptr;
	kfree(act);
	desc->status &= ~IRQ_EAGER_DISABLE;
	irq_line_stop_deactivate(desc);
	if (desc_chip(desc)->release_resources)
		desc_chip(desc)->release_resources(&desc->top_data);
	(void)irq_chip_power_put(&desc->top_data);
	irq_owner_put(desc);
	return name;
}

static int install_nmi(unsigned int irq, irq_desc* desc, irq_handler_t handler, unsigned int flags,
		       const char* name, void* dev_id, void __percpu* percpu_dev_id)
{
	auto* act = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!act)
		return -ENOMEM;
	act->handler = handler;
	act->flags = flags;
	act->name = name;
	act->dev_id = dev_id;
	act->percpu_dev_id = percpu_dev_id;

	int ret = irq_setup_action_powered(irq, desc, act);
	if (ret)
		kfree(act);
	return ret;
}

int irq_request_nmi(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name, void* dev_id)
{
	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	if (flags & (IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_POLL))
		return -EINVAL;
	if (!(flags & IRQ_REQ_PERCPU) || !handler)
		return -EINVAL;
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	// The line must not start by itself: an NMI source is armed explicitly.
	if (!(desc->status & IRQ_NOAUTOEN) && !(flags & IRQ_REQ_NO_AUTOEN))
		return -EINVAL;
	if ((desc->status & IRQ_NOREQUEST) || WARN_ON(desc->status & IRQ_PERCPU_DEV) || !supports_nmi(desc))
		return -EINVAL;

	int ret = install_nmi(irq, desc, handler, flags | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCE, name, dev_id, nullptr);
	if (ret)
		return ret;

	unsigned long lock_flags;
	spin_lock_irqsave(&desc->lock, lock_flags);
	desc->core_state |= IRQS_IS_NMI;
	if (nmi_setup(desc)) {
		(void)cleanup_nmi(desc);
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&desc->lock, lock_flags);
	return ret;
}

const void* irq_free_nmi(unsigned int irq, void* dev_id)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(!(desc->core_state & IRQS_IS_NMI)) || WARN_ON(desc->status & IRQ_PERCPU_DEV))
		return nullptr;
	if (WARN_ON(desc->depth == 0))
		irq_disable_nmi_nosync(irq);

	// The handler's directory goes before the handler (no sleeping below).
	if (desc->action)
		unregister_action_dir(irq, desc->action);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	nmi_teardown(desc);
	const char* name = cleanup_nmi(desc);
	spin_unlock_irqrestore(&desc->lock, flags);
	return name;
}

void irq_enable_nmi(unsigned int irq) { enable_irq(irq); }
void irq_disable_nmi_nosync(unsigned int irq) { disable_irq_nosync(irq); }

int irq_request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char* name, void __percpu* dev_id)
{
	if (!handler)
		return -EINVAL;
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || (desc->status & IRQ_NOREQUEST) || !(desc->status & IRQ_NOAUTOEN) ||
	    !(desc->status & IRQ_PERCPU_DEV) || !supports_nmi(desc) || (desc->core_state & IRQS_IS_NMI))
		return -EINVAL;

	int ret = install_nmi(irq, desc, handler,
			      IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCE | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD, name,
			      nullptr, dev_id);
	if (ret)
		return ret;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->core_state |= IRQS_IS_NMI;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int prepare_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc =
		irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND | IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return -EINVAL;
	int ret;
	if (WARN(!(desc->core_state & IRQS_IS_NMI), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n",
		 irq)) {
		ret = -EINVAL;
	} else {
		ret = nmi_setup(desc);
		if (ret)
			pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
	}
	irq_desc_put_locked(desc, flags, false);
	return ret;
}

void irq_teardown_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc =
		irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND | IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	if (!WARN_ON(!(desc->core_state & IRQS_IS_NMI)))
		nmi_teardown(desc);
	irq_desc_put_locked(desc, flags, false);
}

void irq_free_percpu_nmi(unsigned int irq, void __percpu* dev_id)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || !(desc->status & IRQ_PERCPU_DEV) || WARN_ON(!(desc->core_state & IRQS_IS_NMI)))
		return;
	free_percpu_irq(irq, dev_id);
}

void irq_enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }
void irq_disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }

} // namespace tarvo
