// x86 MSI messages: the address selects the target APIC, the data the
// vector. Composition from an interrupt's irq_cfg, the destination read
// back, the preparation of per-device MSI domains under the vector domain,
// and the careful two-step retargeting of interrupts that may sit on a
// reservation (address and data are not written atomically).
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/msi.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>

namespace tarvo {

bool msi_ext_dest_id_on;

constexpr u32 MSI_ADDR_BASE = 0xfee00000;
constexpr u32 MSI_ADDR_DEST_LOGICAL = 1u << 2;

void x86_msi_compose(const irq_cfg* cfg, msi_msg* msg, bool remap_format)
{
	memset(msg, 0, sizeof(*msg));
	msg->address_lo = MSI_ADDR_BASE | ((cfg->dest_apicid & 0xff) << 12);
	if (apic->flags & APIC_FLAG_LOGICAL)
		msg->address_lo |= MSI_ADDR_DEST_LOGICAL;
	msg->data = cfg->vector;
	if (remap_format) {
		msg->address_hi = cfg->dest_apicid & ~0xffu;
	} else if (msi_ext_dest_id_on) {
		if (WARN_ON_ONCE(cfg->dest_apicid > 0x7fff))
			return;
		msg->address_lo |= ((cfg->dest_apicid >> 8) & 0x7f) << 5;
	} else {
		WARN_ON_ONCE(cfg->dest_apicid > 0xff);
	}
}

u32 x86_msi_msg_get_destid(const msi_msg* msg, bool extid)
{
	u32 dest = (msg->address_lo >> 12) & 0xff;
	if (extid)
		dest |= msg->address_hi & ~0xffu;
	return dest;
}

int x86_msi_prepare(irq_domain* domain, device*, int, msi_alloc_arg* arg)
{
	msi_info* info = msi_domain_info_of(domain);
	x86_alloc_info_init(arg, nullptr);
	switch (info ? info->bus_token : 0) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
		return 0;
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSIX;
		return 0;
	default:
		return -EINVAL;
	}
}

static void x86_msi_update_msg(irq_data* d, const irq_cfg* cfg)
{
	msi_msg msg[2] = {};
	x86_msi_compose(cfg, &msg[0], false);
	d->chip->write_msi_msg(d, &msg[0]);
}

int x86_msi_set_affinity(irq_data* d, const cpumask* mask, bool force)
{
	irq_data* parent = d->parent;
	irq_cfg* cfg = irqd_cfg(d);
	irq_cfg old = *cfg;
	unsigned int cpu = cpumask_first(irq_data_effective_affinity(d));

	int ret = parent->chip->set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_DONE)
		return ret;

	if (!irq_state_test(d, IRQ_STATE_MAY_RESERVE) || cfg->vector == old.vector ||
	    old.vector == MANAGED_IRQ_SHUTDOWN_VECTOR || !irq_state_test(d, IRQ_STATE_STARTED) ||
	    cfg->dest_apicid == old.dest_apicid) {
		x86_msi_update_msg(d, cfg);
		return ret;
	}

	// The change runs on the old target in interrupt context; elsewhere a
	// transitional message could strand an interrupt.
	if (WARN_ON_ONCE(cpu != smp_processor_id())) {
		x86_msi_update_msg(d, cfg);
		return ret;
	}

	vector_lock_take();
	irq_desc*& slot = vector_table_of(smp_processor_id())[cfg->vector];
	if (slot == VECTOR_UNUSED || vector_is_marker(slot))
		slot = VECTOR_RETRIGGERED;
	irq_cfg step = old;
	step.vector = cfg->vector;
	x86_msi_update_msg(d, &step);
	x86_msi_update_msg(d, cfg);
	vector_lock_drop();

	if (apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(cfg->vector)) & APIC_VECTOR_TO_BIT(cfg->vector))
		d->chip->retrigger(d);
	return ret;
}

// --- The MSI parent: per-device domains directly under the vector domain ---------------

static bool x86_msi_init_dev_info(device*, irq_domain* domain, irq_domain* real_parent, msi_info* info)
{
	if (real_parent->bus_token != DOMAIN_BUS_ANY || real_parent != x86_vector_domain) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (domain->bus_token != DOMAIN_BUS_PCI_DEVICE_MSI && domain->bus_token != DOMAIN_BUS_PCI_DEVICE_MSIX) {
		WARN_ON_ONCE(1);
		return false;
	}
	info->flags |= MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;
	if (info->hooks)
		info->hooks->prepare = x86_msi_prepare;
	info->chip->ack = irq_chip_ack_parent;
	info->chip->retrigger = irq_chip_retrigger_hierarchy;
	info->chip->set_affinity = x86_msi_set_affinity;
	info->chip->flags |= IRQ_CHIP_SKIP_SET_WAKE | IRQ_CHIP_AFFINITY_PRE_STARTUP;
	info->handler = handle_edge_irq;
	info->handler_name = "edge";
	return true;
}

static const msi_parent_hooks x86_msi_parent_hooks = {
	.prefix = "",
	.init_dev_msi_info = x86_msi_init_dev_info,
};

irq_domain* pci_msi_default_parent;

// Boot: the vector domain becomes the parent of per-device PCI MSI domains.
void x86_msi_parent_setup()
{
	if (apic_is_disabled)
		return;
	x86_vector_domain->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
	x86_vector_domain->msi_parent = &x86_msi_parent_hooks;
	pci_msi_default_parent = x86_vector_domain;
}

} // namespace tarvo
