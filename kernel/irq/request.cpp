// Installing a handler: validation of the request against the line and the
// handlers already on it (sharing, trigger type, one-shot), handler threads,
// and the start of the line when it is the first action.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/seams/module.h>
#include <tarvo/slab.h>

namespace tarvo {

bool irq_threads_forced;

static int __init threadirqs_setup(char*)
{
	irq_threads_forced = true;
	return 0;
}
early_param("threadirqs", threadirqs_setup);

bool irq_owner_get(irq_desc* desc)
{
	return !desc->owner || !try_module_get || try_module_get(desc->owner);
}

void irq_owner_put(irq_desc* desc)
{
	if (desc->owner && module_put)
		module_put(desc->owner);
}

static irq_result_t nested_primary_called(unsigned int irq, void*)
{
	WARN(true, "Primary handler called for nested irq %d\n", static_cast<int>(irq));
	return IRQ_NONE;
}

// "threadirqs": the primary handler becomes the thread function; a request
// that had both gets a second thread for its own thread function.
static int force_threading(irq_action* act)
{
	if (act->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;
	if (act->handler == irq_default_primary_handler)
		return 0;
	act->flags |= IRQ_REQ_ONESHOT;
	if (act->handler && act->thread_fn) {
		auto* sec = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = act->thread_fn;
		sec->dev_id = act->dev_id;
		sec->irq = act->irq;
		sec->name = act->name;
		act->secondary = sec;
	}
	set_bit(ACTION_FORCED_THREAD, &act->thread_flags);
	act->thread_fn = act->handler;
	act->handler = irq_default_primary_handler;
	return 0;
}

static int create_threads(irq_desc* desc, irq_action* act)
{
	if (desc->status & IRQ_NESTED) {
		if (!act->thread_fn)
			return -EINVAL;
		act->handler = nested_primary_called;
		return 0;
	}
	if (irq_threads_forced && !(desc->status & IRQ_NOTHREAD)) {
		int ret = force_threading(act);
		if (ret)
			return ret;
	}
	if (!act->thread_fn)
		return 0;
	int ret = irq_thread_setup(act, false);
	if (!ret && act->secondary)
		ret = irq_thread_setup(act->secondary, true);
	return ret;
}

// Threads start at once and sleep until their first wake-up; the request
// returns only when each is ready.
static void start_threads(irq_desc* desc, irq_action* act)
{
	for (irq_action* a = act; a; a = a->secondary) {
		if (!a->thread)
			continue;
		wake_up_process(a->thread);
		wait_event(desc->wait_for_threads, [a] { return test_bit(ACTION_READY, &a->thread_flags); });
	}
}

namespace {

enum class share_verdict { ok, mismatch, error };

// Under the descriptor lock: may `act` join the actions already installed?
// Collects their thread masks; the new action goes at the end.
share_verdict check_sharing(irq_desc* desc, irq_action* act, irq_action*** tail, unsigned long* thread_mask,
			    irq_action** clash)
{
	irq_action* old = desc->action;
	*clash = old;
	if (desc->core_state & IRQS_IS_NMI) {
		pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", act->name,
		       static_cast<int>(act->irq), desc_chip(desc)->name);
		return share_verdict::error;
	}
	unsigned int oldtype;
	if (desc_state_test(desc, IRQ_STATE_TRIGGER_SET)) {
		oldtype = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
	} else {
		oldtype = act->flags & IRQ_TYPE_SENSE_MASK;
		desc->common.state = (desc_state(desc) & ~IRQ_STATE_TRIGGER_MASK) | oldtype | IRQ_STATE_TRIGGER_SET;
	}
	if (!(old->flags & act->flags & IRQ_REQ_SHARED) || oldtype != (act->flags & IRQ_TYPE_SENSE_MASK))
		return share_verdict::mismatch;
	if ((old->flags & IRQ_REQ_ONESHOT) && (act->flags & IRQ_REQ_COND_ONESHOT))
		act->flags |= IRQ_REQ_ONESHOT;
	else if ((old->flags ^ act->flags) & IRQ_REQ_ONESHOT)
		return share_verdict::mismatch;
	if ((old->flags ^ act->flags) & IRQ_REQ_PERCPU)
		return share_verdict::mismatch;

	irq_action** link = &desc->action;
	for (irq_action* a = desc->action; a; a = a->next) {
		*thread_mask |= a->thread_mask;
		link = &a->next;
	}
	*tail = link;
	return share_verdict::ok;
}

// Under the descriptor lock: the line's first action sets it up and starts it.
int first_action_setup(irq_desc* desc, irq_action* act)
{
	if (act->flags & IRQ_TYPE_SENSE_MASK) {
		int ret = irq_line_set_trigger(desc, act->flags & IRQ_TYPE_SENSE_MASK);
		if (ret)
			return ret;
	}
	int ret = irq_line_activate(desc);
	if (ret)
		return ret;

	desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_THREAD_ONESHOT | IRQS_WAITING);
	desc_state_clear(desc, IRQ_STATE_IN_PROGRESS);
	if (act->flags & IRQ_REQ_PERCPU) {
		desc_state_set(desc, IRQ_STATE_PER_CPU);
		desc->status |= IRQ_PER_CPU;
		if (act->flags & IRQ_REQ_NO_DEBUG)
			desc->status |= IRQ_NO_SPURIOUS_CHECK;
	}
	if (irq_debug_off)
		desc->status |= IRQ_NO_SPURIOUS_CHECK;
	if (act->flags & IRQ_REQ_ONESHOT)
		desc->core_state |= IRQS_THREAD_ONESHOT;
	if (act->flags & IRQ_REQ_NOBALANCE) {
		desc->status |= IRQ_FIXED_AFFINITY;
		desc_state_set(desc, IRQ_STATE_FIXED_AFFINITY);
	}
	if (!(act->flags & IRQ_REQ_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN)) {
		(void)irq_line_start(desc, true, false);
	} else {
		WARN_ON_ONCE(act->flags & IRQ_REQ_SHARED);
		desc->depth = 1;
	}
	return 0;
}

// Under the descriptor lock: links the action once the checks passed.
int install_locked(irq_desc* desc, irq_action* act)
{
	irq_action** tail = &desc->action;
	unsigned long thread_mask = 0;
	bool shared = desc->action != nullptr;
	if (shared) {
		irq_action* clash;
		share_verdict v = check_sharing(desc, act, &tail, &thread_mask, &clash);
		if (v == share_verdict::error)
			return -EINVAL;
		if (v == share_verdict::mismatch) {
			if (!(act->flags & IRQ_REQ_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", static_cast<int>(act->irq),
				       act->flags, act->name, clash->flags, clash->name);
			return -EBUSY;
		}
	}

	if (act->flags & IRQ_REQ_ONESHOT) {
		if (thread_mask == ~0UL)
			return -EBUSY;
		act->thread_mask = 1UL << ffz(thread_mask);
	} else if (act->handler == irq_default_primary_handler && !(desc_chip(desc)->flags & IRQ_CHIP_ONESHOT_SAFE)) {
		// Without one-shot masking a level line would fire again at once
		// and the thread would never run.
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", act->name,
		       static_cast<int>(act->irq));
		return -EINVAL;
	}

	if (!shared) {
		int ret = first_action_setup(desc, act);
		if (ret)
			return ret;
	} else if (act->flags & IRQ_TYPE_SENSE_MASK) {
		unsigned int cur = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
		unsigned int req = act->flags & IRQ_TYPE_SENSE_MASK;
		if (cur != req)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", static_cast<int>(act->irq), cur,
				req);
	}

	*tail = act;
	irq_pm_account_action(desc, act);
	desc->check_count = 0;
	desc->unhandled = 0;
	// A shared line switched off as spurious gets another chance.
	if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
		desc->core_state &= ~IRQS_SPURIOUS_OFF;
		irq_enable_step(desc);
	}
	return 0;
}

} // namespace

int irq_setup_action(unsigned int irq, irq_desc* desc, irq_action* act)
{
	if (desc_chip(desc) == &no_irq_chip)
		return -ENOSYS;
	if (!irq_owner_get(desc))
		return -ENODEV;
	act->irq = irq;
	if (!(act->flags & IRQ_TYPE_SENSE_MASK))
		act->flags |= desc_state(desc) & IRQ_STATE_TRIGGER_MASK;

	int ret = create_threads(desc, act);
	if (ret)
		goto out_threads;
	if (desc_chip(desc)->flags & IRQ_CHIP_ONESHOT_SAFE)
		act->flags &= ~IRQ_REQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	if (!desc->action && desc_chip(desc)->request_resources) {
		ret = desc_chip(desc)->request_resources(&desc->top_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", act->name,
			       static_cast<int>(irq), desc_chip(desc)->name);
			goto out_bus;
		}
	}
	{
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		ret = install_locked(desc, act);
		spin_unlock_irqrestore(&desc->lock, flags);
	}
	if (ret) {
		if (!desc->action && desc_chip(desc)->release_resources)
			desc_chip(desc)->release_resources(&desc->top_data);
		goto out_bus;
	}
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	start_threads(desc, act);
	register_irq_dir(irq, desc);
	register_action_dir(irq, act);
	return 0;

out_bus:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
out_threads:
	irq_thread_stop(act);
	irq_owner_put(desc);
	return ret;
}

int irq_setup_action_powered(unsigned int irq, irq_desc* desc, irq_action* act)
{
	int ret = irq_chip_power_get(&desc->top_data);
	if (ret)
		return ret;
	ret = irq_setup_action(irq, desc, act);
	if (ret)
		(void)irq_chip_power_put(&desc->top_data);
	return ret;
}

static bool request_flags_valid(unsigned int flags, const void* dev_id)
{
	bool shared = flags & IRQ_REQ_SHARED;
	if (shared && (!dev_id || (flags & IRQ_REQ_NO_AUTOEN)))
		return false;
	if (shared && (flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND))
		return false;
	if (!shared && (flags & IRQ_REQ_COND_SUSPEND))
		return false;
	return true;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned int flags,
			 const char* name, void* dev_id)
{
	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	if (!request_flags_valid(flags, dev_id))
		return -EINVAL;
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || (desc->status & IRQ_NOREQUEST) || WARN_ON(desc->status & IRQ_PERCPU_DEV))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	auto* act = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!act)
		return -ENOMEM;
	act->handler = handler;
	act->thread_fn = thread_fn;
	act->flags = flags;
	act->name = name;
	act->dev_id = dev_id;

	int ret = irq_setup_action_powered(irq, desc, act);
	if (ret) {
		kfree(act->secondary);
		kfree(act);
	}
	return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name,
			    void* dev_id)
{
	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	if (desc->status & IRQ_NESTED) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQ_CONTEXT_NESTED;
	}
	int ret = request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, dev_id);
	return ret ? ret : IRQ_CONTEXT_HARD;
}

int irq_check_and_report(unsigned int irq, unsigned int flags)
{
	unsigned long lock_flags;
	irq_desc* desc = irq_desc_get_locked(irq, &lock_flags, false, 0);
	if (!desc)
		return 0;
	int can = 0;
	if (!(desc->status & IRQ_NOREQUEST) &&
	    (!desc->action || (flags & desc->action->flags & IRQ_REQ_SHARED)))
		can = 1;
	irq_desc_put_locked(desc, lock_flags, false);
	return can;
}

} // namespace tarvo
