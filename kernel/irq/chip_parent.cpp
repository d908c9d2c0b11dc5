// Hierarchy helpers for chips: forwarding an operation to the parent level,
// composing an MSI message at the deepest level that can, and the runtime
// power reference of a domain's power device.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/seams/device.h>

namespace tarvo {

bool irq_chip_op_present(const irq_data* d, irq_chip_op op)
{
	static constexpr struct {
		irq_chip_op op;
		void (*forwarder)(irq_data*);
	} forwarders[] = {
		{&irq_chip::ack, irq_chip_ack_parent},	       {&irq_chip::mask, irq_chip_mask_parent},
		{&irq_chip::mask_ack, irq_chip_mask_ack_parent}, {&irq_chip::unmask, irq_chip_unmask_parent},
		{&irq_chip::eoi, irq_chip_eoi_parent},
	};
	void (*forwarder)(irq_data*) = nullptr;
	for (const auto& f : forwarders)
		if (f.op == op)
			forwarder = f.forwarder;

	for (; d; d = d->parent) {
		void (*fn)(irq_data*) = d->chip ? d->chip->*op : nullptr;
		if (!fn)
			return false;
		if (fn != forwarder)
			return true;
	}
	return false;
}

// Calls the parent's operation; the handler was checked for it when it was
// installed, so a missing one means the hierarchy changed underneath.
static void call_parent(irq_data* d, irq_chip_op op)
{
	irq_data* parent = d->parent;
	if (WARN_ON_ONCE(!parent || !(parent->chip->*op)))
		return;
	(parent->chip->*op)(parent);
}

void irq_chip_enable_parent(irq_data* d)
{
	irq_data* parent = d->parent;
	call_parent(d, parent && parent->chip->enable ? &irq_chip::enable : &irq_chip::unmask);
}

void irq_chip_disable_parent(irq_data* d)
{
	irq_data* parent = d->parent;
	call_parent(d, parent && parent->chip->disable ? &irq_chip::disable : &irq_chip::mask);
}

void irq_chip_ack_parent(irq_data* d) { call_parent(d, &irq_chip::ack); }
void irq_chip_mask_parent(irq_data* d) { call_parent(d, &irq_chip::mask); }
void irq_chip_mask_ack_parent(irq_data* d) { call_parent(d, &irq_chip::mask_ack); }
void irq_chip_unmask_parent(irq_data* d) { call_parent(d, &irq_chip::unmask); }
void irq_chip_eoi_parent(irq_data* d) { call_parent(d, &irq_chip::eoi); }

int irq_chip_set_affinity_parent(irq_data* d, const cpumask* dest, bool force)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->set_affinity)
		return parent->chip->set_affinity(parent, dest, force);
	return -ENOSYS;
}

int irq_chip_set_type_parent(irq_data* d, unsigned int type)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->set_type)
		return parent->chip->set_type(parent, type);
	return -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(irq_data* d, void* vcpu_info)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->set_vcpu_affinity)
		return parent->chip->set_vcpu_affinity(parent, vcpu_info);
	return -ENOSYS;
}

int irq_chip_set_wake_parent(irq_data* d, unsigned int on)
{
	irq_data* parent = d->parent;
	if (!parent)
		return -ENOSYS;
	if (parent->chip->flags & IRQ_CHIP_SKIP_SET_WAKE)
		return 0;
	if (parent->chip->set_wake)
		return parent->chip->set_wake(parent, on);
	return -ENOSYS;
}

int irq_chip_request_resources_parent(irq_data* d)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->request_resources)
		return parent->chip->request_resources(parent);
	return 0;
}

void irq_chip_release_resources_parent(irq_data* d)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->release_resources)
		parent->chip->release_resources(parent);
}

int irq_chip_get_parent_state(irq_data* d, int which, bool* state)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->get_irqchip_state)
		return parent->chip->get_irqchip_state(parent, which, state);
	return 0;
}

int irq_chip_set_parent_state(irq_data* d, int which, bool state)
{
	irq_data* parent = d->parent;
	if (parent && parent->chip->set_irqchip_state)
		return parent->chip->set_irqchip_state(parent, which, state);
	return 0;
}

int irq_chip_retrigger_hierarchy(irq_data* d)
{
	for (d = d->parent; d; d = d->parent)
		if (d->chip && d->chip->retrigger)
			return d->chip->retrigger(d);
	return 0;
}

int irq_compose_msi_message(irq_data* d, msi_msg* msg)
{
	irq_data* deepest = nullptr;
	for (; d; d = d->parent)
		if (d->chip && d->chip->compose_msi_msg)
			deepest = d;
	if (!deepest)
		return -ENOSYS;
	deepest->chip->compose_msi_msg(deepest, msg);
	return 0;
}

static device* power_device(const irq_data* d) { return d->domain ? d->domain->pm_dev : nullptr; }

int irq_chip_power_get(irq_data* d)
{
	device* dev = power_device(d);
	if (!dev || !__pm_runtime_resume)
		return 0;
	int ret = __pm_runtime_resume(dev, RPM_GET_PUT);
	if (ret < 0) {
		if (pm_runtime_put_noidle)
			pm_runtime_put_noidle(dev);
		return ret;
	}
	return 0;
}

int irq_chip_power_put(irq_data* d)
{
	device* dev = power_device(d);
	if (!dev || !__pm_runtime_idle)
		return 0;
	int ret = __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC);
	return ret > 0 ? 0 : ret;
}

} // namespace tarvo
