// Lines around system suspend: which stay enabled, which are disabled and
// re-enabled on resume, which are armed as wake-up sources, and what an
// armed line does when it fires while the system sleeps.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/seams/device.h>

namespace tarvo {

void irq_pm_account_action(irq_desc* desc, irq_action* action)
{
	desc->action_count++;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_count++;
	WARN_ON_ONCE(desc->force_resume_count && desc->force_resume_count != desc->action_count);
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_count++;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_count++;
	WARN_ON_ONCE(desc->no_suspend_count &&
		     desc->no_suspend_count + desc->cond_suspend_count != desc->action_count);
}

void irq_pm_unaccount_action(irq_desc* desc, irq_action* action)
{
	desc->action_count--;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_count--;
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_count--;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_count--;
}

bool irq_pm_check_wakeup(irq_desc* desc)
{
	if (!desc_state_test(desc, IRQ_STATE_WAKEUP_ARMED))
		return false;
	desc_state_clear(desc, IRQ_STATE_WAKEUP_ARMED);
	desc->core_state |= IRQS_PM_SUSPENDED | IRQS_PENDING;
	desc->depth++;
	irq_line_disable(desc);
	if (pm_wakeup_irq_report)
		pm_wakeup_irq_report(irq_desc_get_irq(desc));
	return true;
}

// Descriptor lock held; true when handlers must be waited for afterwards.
static bool suspend_one(irq_desc* desc)
{
	if (!desc->action || desc->action == &chained_stub_action || desc->no_suspend_count)
		return false;
	if (desc_state_test(desc, IRQ_STATE_WAKEUP)) {
		desc_state_set(desc, IRQ_STATE_WAKEUP_ARMED);
		if ((desc_chip(desc)->flags & IRQ_CHIP_WAKE_ON_SUSPEND) && desc_disabled(desc)) {
			irq_enable_step(desc);
			desc_state_set(desc, IRQ_STATE_ENABLED_ON_SUSPEND);
		}
		return true;
	}
	desc->core_state |= IRQS_PM_SUSPENDED;
	irq_disable_step(desc);
	if (desc_chip(desc)->flags & IRQ_CHIP_MASK_ON_SUSPEND)
		irq_line_mask(desc);
	return true;
}

// Calls fn on every line that is not nested, under its lock; a true answer
// waits for the line's handlers after the lock is dropped.
template <typename Fn>
static void for_each_own_line(Fn fn)
{
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		if (desc->status & IRQ_NESTED)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		bool sync = fn(desc);
		spin_unlock_irqrestore(&desc->lock, flags);
		if (sync)
			synchronize_irq(irq);
	}
}

void suspend_device_irqs() { for_each_own_line(suspend_one); }

static void resume_one(irq_desc* desc)
{
	desc_state_clear(desc, IRQ_STATE_WAKEUP_ARMED);
	if (desc_state_test(desc, IRQ_STATE_ENABLED_ON_SUSPEND)) {
		irq_disable_step(desc);
		desc_state_clear(desc, IRQ_STATE_ENABLED_ON_SUSPEND);
	}
	if (desc->core_state & IRQS_PM_SUSPENDED) {
		desc->core_state &= ~IRQS_PM_SUSPENDED;
		irq_enable_step(desc);
	} else if (desc->force_resume_count) {
		// Stayed enabled through suspend, yet must be enabled afresh.
		desc->depth++;
		desc_state_set(desc, IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
		irq_enable_step(desc);
	}
}

static void resume_lines(bool early_only)
{
	for_each_own_line([early_only](irq_desc* desc) {
		bool early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
		if (early || !early_only)
			resume_one(desc);
		return false;
	});
}

void irq_pm_early_resume() { resume_lines(true); }
void resume_device_irqs() { resume_lines(false); }

void rearm_wake_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, true, IRQ_GET_DESC_CHECK_KIND);
	if (!desc)
		return;
	if ((desc->core_state & IRQS_PM_SUSPENDED) && desc_state_test(desc, IRQ_STATE_WAKEUP)) {
		desc->core_state &= ~IRQS_PM_SUSPENDED;
		desc_state_set(desc, IRQ_STATE_WAKEUP_ARMED);
		irq_enable_step(desc);
	}
	irq_desc_put_locked(desc, flags, true);
}

} // namespace tarvo
