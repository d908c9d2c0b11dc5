// Removing a handler: unlink it, wait until no hard handler and no thread
// of the line runs, stop its threads, and shut the line down when it was
// the last one.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/slab.h>

namespace tarvo {

static irq_action* remove_action(irq_desc* desc, void* dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", static_cast<int>(irq));

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);

	irq_action** link = &desc->action;
	irq_action* act = *link;
	while (act && act->dev_id != dev_id) {
		link = &act->next;
		act = *link;
	}
	if (!act) {
		WARN(true, "Trying to free already-free IRQ %d\n", static_cast<int>(irq));
		spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		mutex_unlock(&desc->request_mutex);
		return nullptr;
	}
	*link = act->next;
	irq_pm_unaccount_action(desc, act);
	if (!desc->action) {
		desc->status &= ~IRQ_EAGER_DISABLE;
		irq_line_stop(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	// A flow handler on another CPU may still walk the chain it read
	// before the unlink; the action lives until that is over.
	irq_sync_hardirq(desc, true);
	irq_wait_threads(desc);
	irq_thread_stop(act);

	if (!desc->action) {
		chip_bus_lock(desc);
		spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_levels(&desc->top_data);
		if (desc_chip(desc)->release_resources)
			desc_chip(desc)->release_resources(&desc->top_data);
		spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
	}
	mutex_unlock(&desc->request_mutex);
	(void)irq_chip_power_put(&desc->top_data);
	irq_owner_put(desc);
	kfree(act->secondary);
	return act;
}

const void* free_irq(unsigned int irq, void* dev_id)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(desc->status & IRQ_PERCPU_DEV))
		return nullptr;
	if (WARN_ON(desc->affinity_notifier))
		(void)irq_set_affinity_notifier(irq, nullptr);

	irq_action* act = remove_action(desc, dev_id);
	if (!act)
		return nullptr;
	unregister_action_dir(irq, act);
	const char* name = act->name;
	kfree(act);
	return name;
}

} // namespace tarvo
