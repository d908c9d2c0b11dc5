// Chip-state helpers: start, stop, enable, disable, mask and unmask a line
// while keeping the state bits in step with what the chip was told. All are
// called with the descriptor lock held and interrupts off.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>

namespace tarvo {

void irq_line_mask(irq_desc* desc)
{
	if (desc_masked(desc))
		return;
	if (desc_chip(desc)->mask) {
		desc_chip(desc)->mask(&desc->top_data);
		desc_state_set(desc, IRQ_STATE_MASKED);
	}
}

void irq_line_unmask(irq_desc* desc)
{
	if (!desc_masked(desc))
		return;
	if (desc_chip(desc)->unmask) {
		desc_chip(desc)->unmask(&desc->top_data);
		desc_state_clear(desc, IRQ_STATE_MASKED);
	}
}

void irq_line_mask_ack(irq_desc* desc)
{
	irq_chip* chip = desc_chip(desc);
	if (chip->mask_ack) {
		chip->mask_ack(&desc->top_data);
		desc_state_set(desc, IRQ_STATE_MASKED);
		return;
	}
	irq_line_mask(desc);
	if (chip->ack)
		chip->ack(&desc->top_data);
}

void irq_line_unmask_after_thread(irq_desc* desc)
{
	irq_chip* chip = desc_chip(desc);
	if ((chip->flags & IRQ_CHIP_EOI_THREADED) && chip->eoi)
		chip->eoi(&desc->top_data);
	irq_line_unmask(desc);
}

void irq_line_enable(irq_desc* desc)
{
	if (!desc_disabled(desc)) {
		irq_line_unmask(desc);
		return;
	}
	desc_state_clear(desc, IRQ_STATE_DISABLED);
	if (desc_chip(desc)->enable) {
		desc_chip(desc)->enable(&desc->top_data);
		desc_state_clear(desc, IRQ_STATE_MASKED);
	} else {
		irq_line_unmask(desc);
	}
}

static void disable_line(irq_desc* desc, bool mask)
{
	if (desc_disabled(desc)) {
		if (mask)
			irq_line_mask(desc);
		return;
	}
	desc_state_set(desc, IRQ_STATE_DISABLED);
	if (desc_chip(desc)->disable) {
		desc_chip(desc)->disable(&desc->top_data);
		desc_state_set(desc, IRQ_STATE_MASKED);
	} else if (mask) {
		irq_line_mask(desc);
	}
}

// Without IRQ_EAGER_DISABLE the line stays unmasked (lazy disable): the
// flow handler masks it when an interrupt arrives while disabled.
void irq_line_disable(irq_desc* desc) { disable_line(desc, desc->status & IRQ_EAGER_DISABLE); }

void irq_line_enable_on_cpu(irq_desc* desc, unsigned int cpu)
{
	irq_chip* chip = desc_chip(desc);
	if (chip->enable)
		chip->enable(&desc->top_data);
	else if (chip->unmask)
		chip->unmask(&desc->top_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled_mask);
}

void irq_line_disable_on_cpu(irq_desc* desc, unsigned int cpu)
{
	irq_chip* chip = desc_chip(desc);
	if (chip->disable)
		chip->disable(&desc->top_data);
	else if (chip->mask)
		chip->mask(&desc->top_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled_mask);
}

static int startup_core(irq_desc* desc)
{
	int ret = 0;
	WARN_ON_ONCE(!desc_state_test(desc, IRQ_STATE_ACTIVATED));
	if (desc_chip(desc)->startup) {
		ret = static_cast<int>(desc_chip(desc)->startup(&desc->top_data));
		desc_state_clear(desc, IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
	} else {
		irq_line_enable(desc);
	}
	desc_state_set(desc, IRQ_STATE_STARTED);
	return ret;
}

static int start_unmanaged(irq_desc* desc)
{
	if (desc_chip(desc)->flags & IRQ_CHIP_AFFINITY_PRE_STARTUP) {
		(void)irq_setup_affinity(desc);
		return startup_core(desc);
	}
	int ret = startup_core(desc);
	(void)irq_setup_affinity(desc);
	return ret;
}

// A managed line starts only when a CPU of its affinity is online; until
// then it rests shut down (MANAGED_DOWN) and is started by the CPU hot-plug
// step. Returns false when it stays down.
static bool start_managed(irq_desc* desc, bool force, int* ret)
{
	irq_data* d = &desc->top_data;
	desc_state_clear(desc, IRQ_STATE_MANAGED_DOWN);
	if (!cpumask_intersects(&desc->common.affinity, cpu_online_mask) ||
	    WARN_ON_ONCE(irq_domain_activate_levels(d, false))) {
		desc_state_set(desc, IRQ_STATE_MANAGED_DOWN);
		WARN_ON_ONCE(force);
		return false;
	}
	(void)irq_do_set_affinity(d, &desc->common.affinity, false);
	*ret = startup_core(desc);
	return true;
}

int irq_line_start(irq_desc* desc, bool resend, bool force)
{
	int ret = 0;
	desc->depth = 0;
	if (desc_state_test(desc, IRQ_STATE_STARTED)) {
		irq_line_enable(desc);
	} else if (desc_state_test(desc, IRQ_STATE_MANAGED)) {
		if (!start_managed(desc, force, &ret))
			return 0;
	} else {
		ret = start_unmanaged(desc);
	}
	if (resend)
		(void)irq_replay_pending(desc, false);
	return ret;
}

int irq_line_activate(irq_desc* desc)
{
	if (desc_state_test(desc, IRQ_STATE_MANAGED))
		return 0; // activated at allocation
	return irq_domain_activate_levels(&desc->top_data, false);
}

int irq_line_activate_start(irq_desc* desc, bool resend)
{
	if (WARN_ON(irq_line_activate(desc)))
		return 0;
	return irq_line_start(desc, resend, false);
}

void irq_line_stop(irq_desc* desc)
{
	if (!desc_state_test(desc, IRQ_STATE_STARTED))
		return;
	irq_resend_forget(desc);
	desc->depth = 1;
	if (desc_chip(desc)->shutdown) {
		desc_chip(desc)->shutdown(&desc->top_data);
		desc_state_set(desc, IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
	} else {
		disable_line(desc, true);
	}
	desc_state_clear(desc, IRQ_STATE_STARTED);
}

void irq_line_stop_deactivate(irq_desc* desc)
{
	irq_line_stop(desc);
	irq_domain_deactivate_levels(&desc->top_data);
}

static void store_trigger(irq_desc* desc)
{
	u32 type = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
	desc->status = (desc->status & ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL)) | type;
	desc_state_clear(desc, IRQ_STATE_LEVEL);
	if (type & IRQ_TYPE_LEVEL_MASK) {
		desc->status |= IRQ_LEVEL;
		desc_state_set(desc, IRQ_STATE_LEVEL);
	}
}

int irq_line_set_trigger(irq_desc* desc, unsigned int type)
{
	irq_chip* chip = desc_chip(desc);
	if (!chip || !chip->set_type)
		return 0;

	bool unmask_after = false;
	if (chip->flags & IRQ_CHIP_SET_TYPE_MASKED) {
		if (!desc_masked(desc))
			irq_line_mask(desc);
		if (!desc_disabled(desc))
			unmask_after = true;
	}

	type &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->set_type(&desc->top_data, type);
	switch (ret) {
	case IRQ_SET_OK:
	case IRQ_SET_DONE:
		desc->common.state = (desc_state(desc) & ~IRQ_STATE_TRIGGER_MASK) | type;
		[[fallthrough]];
	case IRQ_SET_OK_NOCOPY:
		store_trigger(desc);
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", static_cast<unsigned long>(type),
		       irq_desc_get_irq(desc), reinterpret_cast<void*>(chip->set_type));
	}
	if (unmask_after)
		irq_line_unmask(desc);
	return ret;
}

} // namespace tarvo
