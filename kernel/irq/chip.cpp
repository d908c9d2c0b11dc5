// Setting up a line: its chip, trigger type, flow handler and data, and the
// settings bits drivers may change.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/msi.h>
#include <tarvo/printk.h>

namespace tarvo {

namespace {

irq_result_t chained_action_called(unsigned int irq, void*)
{
	WARN_ONCE(true, "Chained irq %d should not call an action\n", static_cast<int>(irq));
	return IRQ_NONE;
}

// Runs fn on the locked descriptor (bus lock too when asked); -EINVAL
// when the number is not allocated.
template <typename Fn>
int with_desc_locked(unsigned int irq, bool bus, Fn fn)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, bus, 0);
	if (!desc)
		return -EINVAL;
	int ret = fn(desc);
	irq_desc_put_locked(desc, flags, bus);
	return ret;
}

} // namespace

irq_action chained_stub_action = {
	.handler = chained_action_called,
	.name = "chained-irq",
};

int irq_set_chip(unsigned int irq, irq_chip* chip)
{
	return with_desc_locked(irq, false, [chip](irq_desc* desc) {
		desc->top_data.chip = chip ? chip : &no_irq_chip;
		return 0;
	});
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	return with_desc_locked(irq, true, [type](irq_desc* desc) { return irq_line_set_trigger(desc, type); });
}

int irq_set_handler_data(unsigned int irq, void* data)
{
	return with_desc_locked(irq, false, [data](irq_desc* desc) {
		desc->common.handler_data = data;
		return 0;
	});
}

int irq_set_chip_data(unsigned int irq, void* data)
{
	return with_desc_locked(irq, false, [data](irq_desc* desc) {
		desc->top_data.chip_data = data;
		return 0;
	});
}

int irq_attach_msi_descriptor_at(unsigned int irq_base, unsigned int offset, msi_desc* entry)
{
	return with_desc_locked(irq_base + offset, false, [&](irq_desc* desc) {
		desc->common.msi_descriptor = entry;
		if (entry && offset == 0)
			entry->irq = irq_base;
		return 0;
	});
}

int irq_attach_msi_descriptor(unsigned int irq, msi_desc* entry) { return irq_attach_msi_descriptor_at(irq, 0, entry); }

// The chip operations a flow handler calls without asking first. A chip
// that lacks one (directly or, through a parent forwarder, below) would
// fault at the first interrupt; refuse the handler instead.
static bool flow_ops_present(const irq_data* d, irq_flow_handler_t handler)
{
	if (handler == handle_edge_irq)
		return irq_chip_op_present(d, &irq_chip::ack);
	if (handler == handle_level_irq)
		return (irq_chip_op_present(d, &irq_chip::mask_ack) || irq_chip_op_present(d, &irq_chip::mask)) &&
		       irq_chip_op_present(d, &irq_chip::unmask);
	if (handler == handle_fasteoi_irq || handler == handle_fasteoi_nmi)
		return irq_chip_op_present(d, &irq_chip::eoi);
	return true;
}

static void install_handler(irq_desc* desc, irq_flow_handler_t handler, bool chained, const char* name)
{
	if (!handler) {
		handler = handle_bad_irq;
	} else {
		irq_data* d = &desc->top_data;
		while (d && d->chip == &no_irq_chip)
			d = d->parent;
		if (WARN_ON(!d) || WARN_ON(chained && d != &desc->top_data))
			return;
		if (!flow_ops_present(d, handler)) {
			pr_err("genirq: irq %u: chip %s lacks an operation its flow handler %pS needs\n",
			       irq_desc_get_irq(desc), d->chip->name ? d->chip->name : "", reinterpret_cast<void*>(handler));
			return;
		}
	}

	if (handler == handle_bad_irq) {
		if (desc_chip(desc) != &no_irq_chip)
			irq_line_mask_ack(desc);
		desc_state_set(desc, IRQ_STATE_DISABLED);
		if (chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_power_put(&desc->top_data));
		}
		desc->depth = 1;
	}
	desc->flow_handler = handler;
	desc->name = name;

	if (chained && handler != handle_bad_irq) {
		unsigned int type = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
		if (type != IRQ_TYPE_NONE) {
			(void)irq_line_set_trigger(desc, type);
			desc->flow_handler = handler; // setting the type may have replaced it
		}
		desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_stub_action;
		WARN_ON(irq_chip_power_get(&desc->top_data));
		(void)irq_line_activate_start(desc, true);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, bool chained, const char* name)
{
	(void)with_desc_locked(irq, true, [&](irq_desc* desc) {
		install_handler(desc, handler, chained, name);
		return 0;
	});
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handler, void* data)
{
	(void)with_desc_locked(irq, true, [&](irq_desc* desc) {
		desc->common.handler_data = data;
		install_handler(desc, handler, true, nullptr);
		return 0;
	});
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handler, const char* name)
{
	(void)irq_set_chip(irq, chip);
	__irq_set_handler(irq, handler, false, name);
}

void irq_modify_status(unsigned int irq, unsigned int clear, unsigned int set)
{
	(void)with_desc_locked(irq, false, [&](irq_desc* desc) {
		WARN_ON_ONCE(desc->depth == 0 && (set & IRQ_NOAUTOEN));
		desc->status = (desc->status & ~(clear & IRQ_MODIFIABLE_MASK)) | (set & IRQ_MODIFIABLE_MASK);

		u32 old_type = desc_state(desc) & IRQ_STATE_TRIGGER_MASK;
		desc_state_clear(desc, IRQ_STATE_TRIGGER_MASK | IRQ_STATE_FIXED_AFFINITY | IRQ_STATE_PER_CPU |
					       IRQ_STATE_LEVEL | IRQ_STATE_MOVE_IN_PROCESS);
		if (desc->status & IRQ_FIXED_AFFINITY)
			desc_state_set(desc, IRQ_STATE_FIXED_AFFINITY);
		if (desc->status & IRQ_PER_CPU)
			desc_state_set(desc, IRQ_STATE_PER_CPU);
		if (desc->status & IRQ_MOVE_IN_PROCESS)
			desc_state_set(desc, IRQ_STATE_MOVE_IN_PROCESS);
		if (desc->status & IRQ_LEVEL)
			desc_state_set(desc, IRQ_STATE_LEVEL);
		u32 type = desc->status & IRQ_TYPE_SENSE_MASK;
		desc_state_set(desc, type ? type : old_type);
		return 0;
	});
}

} // namespace tarvo
