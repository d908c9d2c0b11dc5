// Steering a line to CPUs: only online CPUs are handed to the controller;
// a controller that can change the target only while the line is masked
// gets a deferred move, done at its next acknowledgement.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/workqueue.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/seams/sched.h>

namespace tarvo {

static bool desc_can_set_affinity(irq_desc* desc)
{
	return desc && !desc_state_test(desc, IRQ_STATE_PER_CPU | IRQ_STATE_FIXED_AFFINITY) &&
	       desc_chip(desc)->set_affinity;
}

bool irq_can_set_affinity(unsigned int irq) { return desc_can_set_affinity(irq_desc_lookup(irq)); }

bool irq_can_set_affinity_usr(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	return desc_can_set_affinity(desc) && !desc_state_test(desc, IRQ_STATE_MANAGED);
}

bool irq_can_move_pcntxt(irq_data* d) { return irq_state_test(d, IRQ_STATE_MOVE_IN_PROCESS); }

void irq_threads_set_affinity_flag(irq_desc* desc)
{
	for (irq_action* a = desc->action; a; a = a->next) {
		for (irq_action* t = a; t; t = t->secondary) {
			if (!t->thread)
				continue;
			set_bit(ACTION_AFFINITY, &t->thread_flags);
			wake_up_process(t->thread);
		}
	}
}

int irq_do_set_affinity(irq_data* d, const cpumask* mask, bool force)
{
	irq_desc* desc = desc_of(d);
	irq_chip* chip = d->chip;
	if (!chip || !chip->set_affinity)
		return -EINVAL;

	cpumask hk_part;
	const cpumask* wanted = mask;
	if (desc_state_test(desc, IRQ_STATE_MANAGED) && housekeeping_enabled(HK_TYPE_MANAGED_IRQ)) {
		(void)cpumask_and(&hk_part, mask, housekeeping_cpumask(HK_TYPE_MANAGED_IRQ));
		if (cpumask_intersects(&hk_part, cpu_online_mask))
			wanted = &hk_part;
	}
	cpumask online;
	bool any = cpumask_and(&online, wanted, cpu_online_mask);

	int ret;
	if (!force) {
		if (!any)
			return -EINVAL;
		ret = chip->set_affinity(d, &online, false);
	} else {
		ret = chip->set_affinity(d, mask, true);
	}
	switch (ret) {
	case IRQ_SET_OK:
	case IRQ_SET_DONE:
		cpumask_copy(&desc->common.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_OK_NOCOPY:
		if (cpumask_empty(&desc->common.effective_affinity))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name ? chip->name : "", d->irq);
		irq_threads_set_affinity_flag(desc);
		ret = 0;
	}
	return ret;
}

static void notifier_put(irq_affinity_notifier* notify)
{
	if (__atomic_sub_fetch(&notify->ref, 1, __ATOMIC_SEQ_CST) == 0 && notify->release)
		notify->release(&notify->ref);
}

static void defer_move(irq_desc* desc, const cpumask* mask)
{
	desc_state_set(desc, IRQ_STATE_MOVE_PENDING);
	cpumask_copy(&desc->pending_affinity, mask);
}

int irq_set_affinity_locked(irq_data* d, const cpumask* mask, bool force)
{
	irq_chip* chip = d->chip;
	if (!chip || !chip->set_affinity)
		return -EINVAL;
	irq_desc* desc = desc_of(d);

	if (!desc_state_test(desc, IRQ_STATE_ACTIVATED) && desc_state_test(desc, IRQ_STATE_AFFINITY_ON_ACTIVATE)) {
		cpumask_copy(&desc->common.affinity, mask);
		cpumask_copy(&desc->common.effective_affinity, mask);
		desc_state_set(desc, IRQ_STATE_AFFINITY_SET);
		return 0;
	}

	int ret = 0;
	if (irq_can_move_pcntxt(d) && !desc_state_test(desc, IRQ_STATE_MOVE_PENDING)) {
		ret = irq_do_set_affinity(d, mask, force);
		if (ret == -EBUSY && !force) {
			defer_move(desc, mask);
			ret = 0;
		}
	} else {
		defer_move(desc, mask);
	}

	irq_affinity_notifier* notify = desc->affinity_notifier;
	if (notify) {
		__atomic_fetch_add(&notify->ref, 1, __ATOMIC_SEQ_CST);
		if (!schedule_work(&notify->work))
			notifier_put(notify);
	}
	desc_state_set(desc, IRQ_STATE_AFFINITY_SET);
	return ret;
}

static int set_affinity(unsigned int irq, const cpumask* mask, bool force)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->top_data, mask, force);
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity(unsigned int irq, const cpumask* mask) { return set_affinity(irq, mask, false); }
int irq_force_affinity(unsigned int irq, const cpumask* mask) { return set_affinity(irq, mask, true); }

int __irq_apply_affinity_hint(unsigned int irq, const cpumask* mask, bool set)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, false, IRQ_GET_DESC_CHECK_KIND);
	if (!desc)
		return -EINVAL;
	desc->affinity_hint = mask;
	irq_desc_put_locked(desc, flags, false);
	if (mask && set)
		(void)set_affinity(irq, mask, false);
	return 0;
}

static void notify_affinity(work_item* work)
{
	irq_affinity_notifier* notify = container_of(work, irq_affinity_notifier, work);
	irq_desc* desc = irq_desc_lookup(notify->irq);
	if (desc) {
		cpumask mask;
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		cpumask_copy(&mask, desc_state_test(desc, IRQ_STATE_MOVE_PENDING) ? &desc->pending_affinity
										  : &desc->common.affinity);
		spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &mask);
	}
	notifier_put(notify);
}

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notify)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || (desc->core_state & IRQS_IS_NMI))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		notify->ref = 1;
		INIT_WORK(&notify->work, notify_affinity);
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_affinity_notifier* old = desc->affinity_notifier;
	desc->affinity_notifier = notify;
	spin_unlock_irqrestore(&desc->lock, flags);

	if (old) {
		// A pending notification held a reference of its own.
		if (cancel_work_sync(&old->work))
			notifier_put(old);
		notifier_put(old);
	}
	return 0;
}

int irq_set_vcpu_affinity(unsigned int irq, void* vcpu_info)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	int ret = -ENOSYS;
	for (irq_data* d = &desc->top_data; d; d = d->parent) {
		if (d->chip && d->chip->set_vcpu_affinity) {
			ret = d->chip->set_vcpu_affinity(d, vcpu_info);
			break;
		}
	}
	irq_desc_put_locked(desc, flags, false);
	return ret;
}

int irq_setup_affinity(irq_desc* desc)
{
	if (!desc_can_set_affinity(desc))
		return 0;

	static DEFINE_SPINLOCK(mask_lock); // guards mask
	static cpumask mask;
	spin_lock(&mask_lock);
	const cpumask* set = &irq_default_cpus;
	if (desc_state_test(desc, IRQ_STATE_MANAGED | IRQ_STATE_AFFINITY_SET)) {
		if (cpumask_intersects(&desc->common.affinity, cpu_online_mask))
			set = &desc->common.affinity;
		else
			desc_state_clear(desc, IRQ_STATE_AFFINITY_SET);
	}
	if (!cpumask_and(&mask, cpu_online_mask, set))
		cpumask_copy(&mask, cpu_online_mask);
	int ret = irq_do_set_affinity(&desc->top_data, &mask, false);
	spin_unlock(&mask_lock);
	return ret;
}

int irq_update_affinity_descriptor(unsigned int, irq_affinity_entry*) { return -EOPNOTSUPP; }

} // namespace tarvo
