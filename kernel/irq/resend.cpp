// Replaying an interrupt that arrived while it could not be handled: by the
// hardware when the chip (or a level below) can retrigger, else by calling
// the flow handler again from deferred interrupt work. Level lines are not
// replayed: the line is still asserted if the device still wants service.
#include "internal.h"

#include <tarvo/irq_work.h>

namespace tarvo {

static DEFINE_SPINLOCK(resend_lock); // guards resend_list; never held while calling a flow handler
static LIST_HEAD(resend_list);

// Runs in hard-interrupt context with interrupts off.
static void resend_run(irq_work*)
{
	spin_lock(&resend_lock);
	while (!list_empty(&resend_list)) {
		irq_desc* desc = list_first_entry(&resend_list, irq_desc, resend_link);
		list_del_init(&desc->resend_link);
		spin_unlock(&resend_lock);
		irq_desc_handle(desc);
		spin_lock(&resend_lock);
	}
	spin_unlock(&resend_lock);
}

static irq_work resend_work = IRQ_WORK_INIT(resend_run);

void irq_resend_forget(irq_desc* desc)
{
	unsigned long flags;
	spin_lock_irqsave(&resend_lock, flags);
	list_del_init(&desc->resend_link);
	spin_unlock_irqrestore(&resend_lock, flags);
}

static int software_resend(irq_desc* desc)
{
	if (desc_state_test(desc, IRQ_STATE_HARDIRQ_ONLY))
		return -EINVAL;
	// A nested line is run from its parent's handler: resend the parent.
	if (desc->status & IRQ_NESTED) {
		if (!desc->parent)
			return -EINVAL;
		desc = irq_desc_lookup(desc->parent);
		if (!desc)
			return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&resend_lock, flags);
	if (list_empty(&desc->resend_link))
		list_add_tail(&desc->resend_link, &resend_list);
	spin_unlock_irqrestore(&resend_lock, flags);
	(void)irq_work_queue(&resend_work);
	return 0;
}

static bool hardware_resend(irq_desc* desc)
{
	irq_data* d = &desc->top_data;
	if (d->chip->retrigger)
		return d->chip->retrigger(d) != 0;
	return irq_chip_retrigger_hierarchy(d) != 0;
}

int irq_replay_pending(irq_desc* desc, bool inject)
{
	if (desc->status & IRQ_LEVEL) {
		desc->core_state &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->core_state & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->core_state & IRQS_PENDING) && !inject)
		return 0;
	desc->core_state &= ~IRQS_PENDING;
	if (!hardware_resend(desc)) {
		int err = software_resend(desc);
		if (err)
			return err;
	}
	desc->core_state |= IRQS_REPLAY;
	return 0;
}

} // namespace tarvo
