// Per-CPU-cookie lines: one line number whose handler runs on every CPU
// with that CPU's own cookie, enabled and disabled CPU by CPU.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/slab.h>

namespace tarvo {

static irq_desc* percpu_desc(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	return desc && (desc->status & IRQ_PERCPU_DEV) ? desc : nullptr;
}

int irq_setup_percpu_action(unsigned int irq, irq_action* act)
{
	irq_desc* desc = percpu_desc(irq);
	if (!desc)
		return -EINVAL;
	return irq_setup_action_powered(irq, desc, act);
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name,
			 void __percpu* percpu_dev_id)
{
	if (!percpu_dev_id)
		return -EINVAL;
	irq_desc* desc = percpu_desc(irq);
	if (!desc || (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (flags && flags != IRQ_REQ_TIMER)
		return -EINVAL;

	auto* act = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!act)
		return -ENOMEM;
	act->handler = handler;
	act->flags = flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	act->name = name;
	act->percpu_dev_id = percpu_dev_id;
	int ret = irq_setup_percpu_action(irq, act);
	if (ret)
		kfree(act);
	return ret;
}

// Removes the action unless a CPU still has the line enabled.
static irq_action* remove_percpu_action(irq_desc* desc, void __percpu* dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", static_cast<int>(irq));

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_action* act = desc->action;
	if (!act || act->percpu_dev_id != dev_id) {
		WARN(true, "Trying to free already-free IRQ %d\n", static_cast<int>(irq));
		spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	if (!cpumask_empty(desc->percpu_enabled_mask)) {
		WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", static_cast<int>(irq),
		     static_cast<int>(cpumask_first(desc->percpu_enabled_mask)));
		spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	desc->action = nullptr;
	desc->core_state &= ~IRQS_IS_NMI;
	irq_pm_unaccount_action(desc, act);
	spin_unlock_irqrestore(&desc->lock, flags);

	(void)irq_chip_power_put(&desc->top_data);
	irq_owner_put(desc);
	return act;
}

void irq_remove_percpu_action(unsigned int irq, irq_action* act)
{
	irq_desc* desc = percpu_desc(irq);
	if (desc)
		(void)remove_percpu_action(desc, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void __percpu* percpu_dev_id)
{
	irq_desc* desc = percpu_desc(irq);
	if (!desc)
		return;
	chip_bus_lock(desc);
	irq_action* act = remove_percpu_action(desc, percpu_dev_id);
	chip_bus_sync_unlock(desc);
	if (act)
		unregister_action_dir(irq, act);
	kfree(act);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	irq_desc* desc =
		irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND | IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
	if (type != IRQ_TYPE_NONE && irq_line_set_trigger(desc, type)) {
		WARN(true, "failed to set type for IRQ%d\n", static_cast<int>(irq));
	} else {
		irq_line_enable_on_cpu(desc, cpu);
	}
	irq_desc_put_locked(desc, flags, false);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc =
		irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND | IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_line_disable_on_cpu(desc, smp_processor_id());
	irq_desc_put_locked(desc, flags, false);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc =
		irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND | IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	bool on = cpumask_test_cpu(smp_processor_id(), desc->percpu_enabled_mask);
	irq_desc_put_locked(desc, flags, false);
	return on;
}

} // namespace tarvo
