// Allocating and freeing the interrupts of a device's MSI descriptors
// through its MSI domain, and the wired interrupts converted to MSI.
// Lock order: the device's descriptor lock, then the root domain mutex.
#include "internal.h"
#include "msi_internal.h"

#include <tarvo/bug.h>

namespace tarvo {

static bool pci_msi_token(u32 token)
{
	return token == DOMAIN_BUS_PCI_MSI || token == 10 || token == DOMAIN_BUS_PCI_DEVICE_MSI ||
	       token == DOMAIN_BUS_PCI_DEVICE_MSIX;
}

// Whether interrupts may rest on a vector reservation until they start:
// only maskable PCI MSI entries, since the device must be able to hold
// the interrupt back until it has a real target.
static bool reservation_mode(irq_domain* domain, msi_info* info, device* dev)
{
	if (!pci_msi_token(domain->bus_token) || !(info->flags & MSI_FLAG_MUST_REACTIVATE) ||
	    (info->flags & MSI_FLAG_NO_MASK))
		return false;
	msi_desc* first = msi_domain_first_desc(dev, MSI_DEFAULT_DOMAIN, msi_desc_filter::all);
	return first && (first->pci.msi_attrib & (MSI_ATTRIB_IS_MSIX | MSI_ATTRIB_MASKABLE));
}

static int alloc_failed(irq_domain* domain, const msi_desc* desc, int allocated)
{
	if (!pci_msi_token(domain->bus_token))
		return -ENOSPC;
	if (desc->nvec_used > 1)
		return 1; // the caller may retry with fewer vectors
	return allocated ? allocated : -ENOSPC;
}

static int setup_new_irqs(irq_domain* domain, msi_info* info, msi_desc* desc, int virq, bool can_reserve)
{
	for (unsigned int i = 0; i < desc->nvec_used; i++) {
		unsigned int irq = static_cast<unsigned int>(virq) + i;
		(void)irq_attach_msi_descriptor_at(static_cast<unsigned int>(virq), i, desc);
		irq_data* d = irq_get_irq_data(irq);
		if (!can_reserve)
			irq_state_clear(d, IRQ_STATE_MAY_RESERVE);
		if (!(info->flags & MSI_FLAG_ACTIVATE_EARLY))
			continue;
		if (irq_state_test(d, IRQ_STATE_MANAGED) && !cpumask_intersects(irq_data_affinity(d), cpu_online_mask)) {
			irq_state_set(d, IRQ_STATE_MANAGED_DOWN);
			continue;
		}
		int ret = irq_domain_activate_levels(d, can_reserve);
		if (ret)
			return ret;
		// Activated for real when started.
		if (can_reserve)
			irq_state_clear(d, IRQ_STATE_ACTIVATED);
	}
	return 0;
}

static int generic_alloc(device* dev, const msi_range* range)
{
	msi_device_data* md = msi_data_of(dev);
	irq_domain* domain = md->domain;
	msi_info* info = msi_domain_info_of(domain);
	msi_domain_hooks* hooks = info->hooks;

	msi_alloc_arg arg{};
	if (hooks->prepare) {
		int ret = hooks->prepare(domain, dev, static_cast<int>(range->nirqs), &arg);
		if (ret)
			return ret;
	}
	bool can_reserve = reservation_mode(domain, info, dev);

	int allocated = 0;
	int result = 0;
	msi_for_each_desc_in(md, range->first, range->last, [&](msi_desc* desc) {
		if (result || desc->irq)
			return;
		if (WARN_ON_ONCE(static_cast<unsigned int>(allocated) >= range->nirqs)) {
			result = -EINVAL;
			return;
		}
		if (hooks->prepare_desc)
			hooks->prepare_desc(domain, &arg, desc);
		if (hooks->set_desc)
			hooks->set_desc(&arg, desc);
		else
			arg.desc = desc;
		int virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, -1, &arg, false, desc->affinity);
		if (virq < 0) {
			result = alloc_failed(domain, desc, allocated);
			return;
		}
		result = setup_new_irqs(domain, info, desc, virq, can_reserve);
		allocated++;
	});
	return result;
}

// Every index of the range gets a one-interrupt descriptor.
static int add_simple_descs(device* dev, const msi_range* range)
{
	for (unsigned int idx = range->first; idx <= range->last; idx++) {
		msi_desc* desc = msi_desc_create(dev, 1, nullptr);
		int ret = desc ? msi_desc_insert(dev, desc, idx) : -ENOMEM;
		if (ret) {
			msi_descs_free_range(dev, range);
			return ret;
		}
	}
	return 0;
}

int msi_alloc_locked(device* dev, const msi_range* range)
{
	if (!msi_range_valid(dev, range))
		return -EINVAL;
	irq_domain* domain = msi_data_of(dev)->domain;
	if (!domain)
		return -ENODEV;
	msi_info* info = msi_domain_info_of(domain);
	if (info->flags & MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS) {
		int ret = add_simple_descs(dev, range);
		if (ret)
			return ret;
	}
	int ret = info->hooks->alloc_irqs ? info->hooks->alloc_irqs(domain, dev, static_cast<int>(range->nirqs))
					  : generic_alloc(dev, range);
	if (ret)
		msi_free_locked(dev, range);
	return ret;
}

static void generic_free(device* dev, irq_domain* domain, const msi_range* range)
{
	msi_for_each_desc_in(msi_data_of(dev), range->first, range->last, [domain](msi_desc* desc) {
		if (!desc->irq)
			return;
		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			irq_data* d = irq_domain_get_irq_data(domain, desc->irq + i);
			if (d)
				irq_domain_deactivate_levels(d);
		}
		irq_domain_free_irqs(desc->irq, desc->nvec_used);
		desc->irq = 0;
	});
}

void msi_free_locked(device* dev, const msi_range* range)
{
	if (!msi_range_valid(dev, range))
		return;
	irq_domain* domain = msi_data_of(dev)->domain;
	if (!domain)
		return;
	msi_info* info = msi_domain_info_of(domain);
	if (info->hooks->free_irqs)
		info->hooks->free_irqs(domain, dev);
	else
		generic_free(dev, domain, range);
	if (info->hooks->post_free)
		info->hooks->post_free(domain, dev);
	if (info->flags & MSI_FLAG_FREE_MSI_DESCS)
		msi_descs_free_range(dev, range);
}

int msi_alloc_range_locked(device* dev, unsigned int domid, unsigned int first, unsigned int last)
{
	msi_range range{domid, first, last, last - first + 1};
	return msi_alloc_locked(dev, &range);
}

int msi_alloc_all_locked(device* dev, unsigned int domid, int nirqs)
{
	msi_range range{domid, 0, msi_domain_size(dev) - 1, static_cast<unsigned int>(nirqs)};
	return msi_alloc_locked(dev, &range);
}

int msi_domain_alloc_irqs_range(device* dev, unsigned int domid, unsigned int first, unsigned int last)
{
	if (!msi_data_of(dev))
		return -EINVAL;
	msi_lock_descs(dev);
	int ret = msi_alloc_range_locked(dev, domid, first, last);
	msi_unlock_descs(dev);
	return ret;
}

void msi_free_range_locked(device* dev, unsigned int domid, unsigned int first, unsigned int last)
{
	msi_range range{domid, first, last, 0};
	msi_free_locked(dev, &range);
}

void msi_free_range(device* dev, unsigned int domid, unsigned int first, unsigned int last)
{
	if (!msi_data_of(dev))
		return;
	msi_lock_descs(dev);
	msi_free_range_locked(dev, domid, first, last);
	msi_unlock_descs(dev);
}

void msi_free_all_locked(device* dev, unsigned int domid)
{
	msi_free_range_locked(dev, domid, 0, msi_domain_size(dev) - 1);
}

void msi_domain_free_irqs_all(device* dev, unsigned int domid)
{
	if (!msi_data_of(dev))
		return;
	msi_lock_descs(dev);
	msi_free_all_locked(dev, domid);
	msi_unlock_descs(dev);
}

msi_map msi_alloc_irq_at_locked(device* dev, unsigned int domid, unsigned int index,
				const irq_affinity_entry* affinity, const u64* cookie)
{
	msi_device_data* md = msi_data_of(dev);
	if (!md || !md->domain || domid != MSI_DEFAULT_DOMAIN)
		return {-ENODEV, 0};
	msi_desc* desc = msi_desc_create(dev, 1, affinity);
	if (!desc)
		return {-ENOMEM, 0};
	if (cookie)
		desc->cookie = *cookie;
	int ret = msi_desc_insert(dev, desc, index);
	if (ret)
		return {ret, 0};
	msi_range range{domid, desc->msi_index, desc->msi_index, 1};
	ret = msi_alloc_locked(dev, &range);
	if (ret)
		return {ret < 0 ? ret : -ENOSPC, 0};
	return {desc->msi_index, desc->irq};
}

msi_map msi_alloc_irq_at(device* dev, unsigned int domid, unsigned int index, const irq_affinity_entry* affinity,
			 const u64* cookie)
{
	if (!msi_data_of(dev))
		return {-ENODEV, 0};
	msi_lock_descs(dev);
	msi_map map = msi_alloc_irq_at_locked(dev, domid, index, affinity, cookie);
	msi_unlock_descs(dev);
	return map;
}

int msi_domain_alloc_wired_irq(irq_domain* domain, u32 hwirq, u32 type)
{
	device* dev = domain->dev;
	if (WARN_ON_ONCE(!dev || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI || !msi_data_of(dev)))
		return -EINVAL;
	u64 cookie = static_cast<u64>(type) << 32 | hwirq;
	msi_lock_descs(dev);
	int ret;
	if (WARN_ON_ONCE(msi_data_of(dev)->domain != domain)) {
		ret = -EINVAL;
	} else {
		msi_map map = msi_alloc_irq_at_locked(dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX, nullptr, &cookie);
		ret = map.index < 0 ? map.index : static_cast<int>(map.virq);
	}
	msi_unlock_descs(dev);
	return ret;
}

void msi_domain_free_wired_irq(irq_domain* domain, unsigned int virq)
{
	irq_data* d = irq_get_irq_data(virq);
	msi_desc* desc = d ? d->common->msi_descriptor : nullptr;
	device* dev = domain->dev;
	if (WARN_ON_ONCE(!dev || !desc || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI || !msi_data_of(dev)))
		return;
	msi_lock_descs(dev);
	if (!WARN_ON_ONCE(msi_data_of(dev)->domain != domain))
		msi_free_range_locked(dev, MSI_DEFAULT_DOMAIN, desc->msi_index, desc->msi_index);
	msi_unlock_descs(dev);
}

} // namespace tarvo
