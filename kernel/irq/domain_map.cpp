// Mappings between hardware and kernel interrupt numbers: the reverse map
// (a linear array for small numbers, a radix tree above), association of
// flat mappings, mappings from firmware specifications, and disposal.
//
// Reverse lookups take no lock: an entry is published by one pointer
// store and removed only after the interrupt was synchronised and a full
// barrier issued.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/msi.h>
#include <tarvo/printk.h>

namespace tarvo {

void revmap_set(irq_domain* domain, irq_data* d)
{
	if (d->hwirq < domain->linear_size)
		rcu_assign_pointer(domain->linear_map[d->hwirq], d);
	else
		(void)radix_tree_insert(&domain->hwirq_tree, d->hwirq, d);
}

void revmap_clear(irq_domain* domain, unsigned long hwirq)
{
	if (hwirq < domain->linear_size)
		rcu_assign_pointer(domain->linear_map[hwirq], static_cast<irq_data*>(nullptr));
	else
		(void)radix_tree_delete(&domain->hwirq_tree, hwirq);
}

void revmap_repoint(irq_domain* domain, irq_data* d)
{
	if (d->hwirq < domain->linear_size) {
		rcu_assign_pointer(domain->linear_map[d->hwirq], d);
		return;
	}
	void** slot = radix_tree_lookup_slot(&domain->hwirq_tree, d->hwirq);
	if (slot)
		radix_tree_replace_slot(&domain->hwirq_tree, slot, d);
}

irq_desc* __irq_resolve_mapping(irq_domain* domain, unsigned long hwirq, unsigned int* virq)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain)
		return nullptr;
	RcuReadGuard rcu;
	irq_data* d = hwirq < domain->linear_size ? rcu_dereference(domain->linear_map[hwirq])
						  : static_cast<irq_data*>(radix_tree_lookup(&domain->hwirq_tree, hwirq));
	if (!d)
		return nullptr;
	if (virq)
		*virq = d->irq;
	return desc_of(d);
}

// Root mutex held.
static int associate_locked(irq_domain* domain, unsigned int virq, unsigned long hwirq)
{
	irq_data* d = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", static_cast<int>(hwirq),
		 domain->name))
		return -EINVAL;
	if (WARN(!d, "error: virq%i is not allocated", static_cast<int>(virq)))
		return -EINVAL;
	if (WARN(d->domain, "error: virq%i is already associated", static_cast<int>(virq)))
		return -EINVAL;

	d->hwirq = hwirq;
	d->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
					static_cast<int>(virq), ret);
			d->domain = nullptr;
			d->hwirq = 0;
			return ret;
		}
	}
	domain->mapped_count++;
	revmap_set(domain, d);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

int irq_domain_associate(irq_domain* domain, unsigned int virq, unsigned long hwirq)
{
	MutexGuard guard(domain->root->mutex_);
	return associate_locked(domain, virq, hwirq);
}

void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		(void)irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i), hwirq_base + i);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const irq_affinity_entry* affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr, affinity);
	// Start near the hardware number, so that mappings tend to keep it.
	unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned long>(nr_irqs));
	if (hint == 0)
		hint = 1;
	int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (ret <= 0 && hint > 1)
		ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return ret;
}

static unsigned int create_mapping_locked(irq_domain* domain, unsigned long hwirq, const irq_affinity_entry* affinity)
{
	int virq = irq_domain_alloc_descs(-1, 1, hwirq, -1, affinity);
	if (virq <= 0)
		return 0;
	if (associate_locked(domain, static_cast<unsigned int>(virq), hwirq)) {
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	return static_cast<unsigned int>(virq);
}

unsigned int irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq, const irq_affinity_entry* affinity)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain) {
		WARN(true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
		return 0;
	}
	MutexGuard guard(domain->root->mutex_);
	unsigned int virq = irq_find_mapping(domain, hwirq);
	return virq ? virq : create_mapping_locked(domain, hwirq, affinity);
}

static int translate(irq_domain* d, irq_fwspec* fwspec, unsigned long* hwirq, unsigned int* type)
{
	if (d->ops && d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops && d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, static_cast<unsigned int>(fwspec->param_count), hwirq,
				     type);
	// No translation: the first cell is the line. A specification
	// without cells names nothing.
	if (fwspec->param_count < 1)
		return -EINVAL;
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

// The type the firmware asked for, recorded: later requests are held to it.
static void store_trigger_type(irq_data* d, unsigned int type)
{
	d->common->state = (d->common->state & ~IRQ_STATE_TRIGGER_MASK) | type | IRQ_STATE_TRIGGER_SET;
}

// Root mutex held: a new interrupt for hwirq.
static unsigned int map_new_locked(irq_domain* domain, irq_fwspec* fwspec, unsigned long hwirq, unsigned int type)
{
	if (!irq_domain_is_hierarchy(domain))
		return create_mapping_locked(domain, hwirq, nullptr);
	int virq;
	if (irq_domain_is_msi_device(domain)) {
		// The MSI core takes the device's lock, which orders before
		// the root mutex.
		mutex_unlock(&domain->root->mutex_);
		virq = msi_domain_alloc_wired_irq(domain, static_cast<u32>(hwirq), type);
		mutex_lock(&domain->root->mutex_);
	} else {
		virq = irq_domain_alloc_irqs_locked(domain, -1, 1, -1, fwspec, false, nullptr);
	}
	return virq > 0 ? static_cast<unsigned int>(virq) : 0;
}

unsigned int irq_create_fwspec_mapping(irq_fwspec* fwspec)
{
	irq_domain* domain;
	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_get_default_host();
	}
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}

	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	MutexGuard guard(domain->root->mutex_);
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		irq_data* d = irq_get_irq_data(virq);
		unsigned int cur = d ? irq_state_trigger_type(d) : IRQ_TYPE_NONE;
		if (type == IRQ_TYPE_NONE || type == cur)
			return virq;
		if (cur == IRQ_TYPE_NONE && d) {
			store_trigger_type(d, type);
			return virq;
		}
		pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
		return 0;
	}

	virq = map_new_locked(domain, fwspec, hwirq, type);
	if (!virq)
		return 0;
	irq_data* d = irq_get_irq_data(virq);
	if (WARN_ON(!d))
		return 0;
	store_trigger_type(d, type);
	return virq;
}

unsigned int irq_create_of_mapping(of_phandle_args* args)
{
	irq_fwspec fwspec;
	of_phandle_args_to_fwspec(args->np, args->args, static_cast<unsigned int>(args->args_count), &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

// Root mutex held.
static void disassociate(irq_domain* domain, unsigned int virq)
{
	irq_data* d = irq_get_irq_data(virq);
	if (WARN(!d || d->domain != domain, "virq%i doesn't exist; cannot disassociate\n", static_cast<int>(virq)))
		return;
	unsigned long hwirq = d->hwirq;
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, virq);
	smp_mb();
	d->domain = nullptr;
	d->hwirq = 0;
	domain->mapped_count--;
	revmap_clear(domain, hwirq);
}

void irq_dispose_mapping(unsigned int virq)
{
	irq_data* d = irq_get_irq_data(virq);
	if (!virq || !d)
		return;
	irq_domain* domain = d->domain;
	if (WARN_ON(!domain))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		if (irq_domain_is_msi_device(domain))
			msi_domain_free_wired_irq(domain, virq);
		else
			irq_domain_free_irqs(virq, 1);
		return;
	}
	MutexGuard guard(domain->root->mutex_);
	disassociate(domain, virq);
	irq_free_desc(virq);
}

} // namespace tarvo
