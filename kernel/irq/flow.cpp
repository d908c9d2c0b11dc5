// Flow handlers: how each kind of line is acknowledged, masked and ended
// around its handler chain. An interrupt that cannot be handled now
// (disabled, no handler, running elsewhere, armed for wake-up) is never
// dropped: it is marked pending and replayed when the line runs again.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>

namespace tarvo {

static constexpr u32 IRQS_SEEN = IRQS_REPLAY | IRQS_WAITING;

static bool cannot_run_now(irq_desc* desc) { return !desc->action || desc_disabled(desc); }

// Lock held: the interrupt was seen; false when it cannot be handled now,
// in which case it is remembered as pending.
static bool take_event(irq_desc* desc)
{
	desc->core_state &= ~IRQS_SEEN;
	if (cannot_run_now(desc)) {
		desc->core_state |= IRQS_PENDING;
		return false;
	}
	return true;
}

void handle_simple_irq(irq_desc* desc)
{
	desc_lock(desc);
	if (irq_may_run(desc) && take_event(desc)) {
		irq_count_event(desc, true);
		(void)irq_run_actions_unlocked(desc);
	}
	desc_unlock(desc);
}

// For lines whose owner accounts them itself: no statistics, randomness or
// spurious detection.
void handle_untracked_irq(irq_desc* desc)
{
	desc_lock(desc);
	if (!irq_may_run(desc) || !take_event(desc))
		goto out;
	desc->core_state &= ~IRQS_PENDING;
	desc_state_set(desc, IRQ_STATE_IN_PROGRESS);
	desc_unlock(desc);
	(void)irq_run_action_chain(desc);
	desc_lock(desc);
	desc_state_clear(desc, IRQ_STATE_IN_PROGRESS);
out:
	desc_unlock(desc);
}

// A line that is not disabled, is masked and has no one-shot thread still
// running may be unmasked.
static bool may_unmask(const irq_desc* desc)
{
	return !desc_disabled(desc) && desc_masked(desc) && desc->oneshot_threads == 0;
}

// Level lines are masked while handled: they would fire again at once.
void handle_level_irq(irq_desc* desc)
{
	desc_lock(desc);
	irq_line_mask_ack(desc);
	if (!irq_may_run(desc) || !take_event(desc)) // a pending one stays masked
		goto out;
	irq_count_event(desc, true);
	(void)irq_run_actions_unlocked(desc);
	if (may_unmask(desc))
		irq_line_unmask(desc);
out:
	desc_unlock(desc);
}

static void send_eoi(irq_chip* chip, irq_data* d)
{
	if (chip->eoi)
		chip->eoi(d);
}

// Controllers that need only an end of interrupt; one-shot lines stay
// masked until their threads are done.
void handle_fasteoi_irq(irq_desc* desc)
{
	irq_chip* chip = desc->top_data.chip;
	irq_data* d = &desc->top_data;

	desc_lock(desc);
	if (!irq_may_run(desc)) {
		if (desc_state_test(desc, IRQ_STATE_RESEND_IF_BUSY))
			desc->core_state |= IRQS_PENDING;
		goto out;
	}
	desc->core_state &= ~IRQS_SEEN;
	if (cannot_run_now(desc)) {
		desc->core_state |= IRQS_PENDING;
		irq_line_mask(desc);
		goto out;
	}
	irq_count_event(desc, true);
	if (desc->core_state & IRQS_THREAD_ONESHOT)
		irq_line_mask(desc);
	(void)irq_run_actions_unlocked(desc);

	if (!(desc->core_state & IRQS_THREAD_ONESHOT)) {
		send_eoi(chip, d);
	} else if (may_unmask(desc)) {
		send_eoi(chip, d);
		irq_line_unmask(desc);
	} else if (!(chip->flags & IRQ_CHIP_EOI_THREADED)) {
		send_eoi(chip, d);
	}
	if (desc->core_state & IRQS_PENDING)
		(void)irq_replay_pending(desc, false);
	desc_unlock(desc);
	return;
out:
	if (!(chip->flags & IRQ_CHIP_EOI_IF_HANDLED))
		send_eoi(chip, d);
	desc_unlock(desc);
}

// Edges that arrive while the chain runs (on this or another CPU) are
// marked pending and run by the loop, once per turn.
void handle_edge_irq(irq_desc* desc)
{
	desc_lock(desc);
	desc->core_state &= ~IRQS_SEEN;
	if (!irq_may_run(desc) || cannot_run_now(desc)) {
		desc->core_state |= IRQS_PENDING;
		irq_line_mask_ack(desc);
		goto out;
	}
	irq_count_event(desc, true);
	// Checked when the handler was installed; a handler stored by other
	// means must not fault here either.
	if (desc->top_data.chip->ack)
		desc->top_data.chip->ack(&desc->top_data);
	do {
		if (!desc->action) {
			irq_line_mask(desc);
			goto out;
		}
		if ((desc->core_state & IRQS_PENDING) && !desc_disabled(desc) && desc_masked(desc))
			irq_line_unmask(desc);
		(void)irq_run_actions_unlocked(desc);
	} while ((desc->core_state & IRQS_PENDING) && !desc_disabled(desc));
out:
	desc_unlock(desc);
}

// Per-CPU lines (the local timer): no lock, no state checks.
void handle_cpu_local_irq(irq_desc* desc)
{
	irq_chip* chip = desc->top_data.chip;
	irq_count_event(desc, false);
	if (chip->ack)
		chip->ack(&desc->top_data);
	(void)irq_run_actions_accounted(desc);
	send_eoi(chip, &desc->top_data);
}

static void* this_cpu_cookie(irq_action* action)
{
	return per_cpu_ptr(static_cast<char*>(action->percpu_dev_id), smp_processor_id());
}

void handle_cpu_cookie_irq(irq_desc* desc)
{
	irq_chip* chip = desc->top_data.chip;
	irq_action* action = desc->action;
	irq_count_event(desc, false);
	if (chip->ack)
		chip->ack(&desc->top_data);
	if (action) {
		(void)action->handler(irq_desc_get_irq(desc), this_cpu_cookie(action));
	} else {
		unsigned int cpu = smp_processor_id();
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled_mask);
		if (enabled)
			irq_line_disable_on_cpu(desc, cpu);
		pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "",
			    irq_desc_get_irq(desc), cpu);
	}
	send_eoi(chip, &desc->top_data);
}

void handle_cpu_cookie_nmi(irq_desc* desc)
{
	irq_action* action = desc->action;
	irq_count_event(desc, false);
	(void)action->handler(irq_desc_get_irq(desc), this_cpu_cookie(action));
	send_eoi(desc->top_data.chip, &desc->top_data);
}

void handle_fasteoi_nmi(irq_desc* desc)
{
	irq_action* action = desc->action;
	irq_count_event(desc, false);
	(void)action->handler(irq_desc_get_irq(desc), action->dev_id);
	send_eoi(desc->top_data.chip, &desc->top_data);
}

void handle_bad_irq(irq_desc* desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	irq_desc_dump(irq, desc);
	irq_count_event(desc, true);
	ack_bad_irq(irq);
}

void handle_nested_irq(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return;

	spin_lock_irq(&desc->lock);
	if (!take_event(desc)) {
		spin_unlock_irq(&desc->lock);
		return;
	}
	irq_count_event(desc, true);
	__atomic_fetch_add(&desc->active_threads, 1, __ATOMIC_SEQ_CST);
	spin_unlock_irq(&desc->lock);

	irq_result_t ret = IRQ_NONE;
	for (irq_action* action = desc->action; action; action = action->next)
		ret |= action->thread_fn(action->irq, action->dev_id);
	if (!(desc->status & IRQ_NO_SPURIOUS_CHECK))
		irq_note_interrupt(desc, ret);
	irq_thread_done(desc);
}

} // namespace tarvo
