// The per-device MSI state: the descriptor store (one descriptor per MSI
// entry or multi-vector group, keyed by index), its lock and iteration.
#include "internal.h"
#include "msi_internal.h"

#include <tarvo/bug.h>
#include <tarvo/devres.h>
#include <tarvo/interrupt.h>
#include <tarvo/seams/device.h>
#include <tarvo/seams/pci.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

msi_device_data* msi_data_of(device* dev) { return dev_msi_data ? dev_msi_data(dev) : nullptr; }

msi_info* msi_domain_info_of(irq_domain* domain) { return static_cast<msi_info*>(domain->host_data); }

unsigned int msi_domain_size(device* dev)
{
	msi_device_data* md = msi_data_of(dev);
	if (md && md->domain)
		return msi_domain_info_of(md->domain)->size;
	return MSI_DOMAIN_SIZE_MAX;
}

bool msi_range_valid(device* dev, const msi_range* range)
{
	msi_device_data* md = msi_data_of(dev);
	unsigned int size = msi_domain_size(dev);
	if (WARN_ON_ONCE(range->domid != MSI_DEFAULT_DOMAIN))
		return false;
	if (WARN_ON_ONCE(!md || (dev_get_msi_domain && dev_get_msi_domain(dev) && !md->domain)))
		return false;
	if (WARN_ON_ONCE(range->first > range->last || range->first >= size || range->last >= size))
		return false;
	return true;
}

static void device_data_release(device* dev, void* res)
{
	auto* md = static_cast<msi_device_data*>(res);
	msi_remove_device_domain(dev, MSI_DEFAULT_DOMAIN);
	WARN_ON_ONCE(!xa_empty(&md->store));
	xa_destroy(&md->store);
	dev_set_msi_data(dev, nullptr);
}

int msi_device_data_setup(device* dev)
{
	if (msi_data_of(dev))
		return 0;
	if (!dev_set_msi_data)
		return -ENODEV;
	auto* md = static_cast<msi_device_data*>(__devres_alloc_node(device_data_release, sizeof(msi_device_data),
								      GFP_KERNEL, -1, "msi_device_data_release"));
	if (!md)
		return -ENOMEM;
	xa_init_flags(&md->store, xa_flag::alloc);
	irq_domain* parent = dev_get_msi_domain ? dev_get_msi_domain(dev) : nullptr;
	// A legacy MSI domain serves the device directly; a parent makes
	// per-device domains instead.
	if (parent && !irq_domain_is_msi_parent(parent))
		md->domain = parent;
	mutex_init(&md->mutex_);
	md->iter_index = MSI_ITER_IDLE;
	devres_add(dev, md);
	dev_set_msi_data(dev, md);
	return 0;
}

void msi_lock_descs(device* dev) { mutex_lock(&msi_data_of(dev)->mutex_); }

void msi_unlock_descs(device* dev)
{
	msi_device_data* md = msi_data_of(dev);
	md->iter_index = MSI_ITER_IDLE;
	mutex_unlock(&md->mutex_);
}

msi_desc* msi_desc_create(device* dev, unsigned int nvec, const irq_affinity_entry* affinity)
{
	auto* desc = static_cast<msi_desc*>(kzalloc(sizeof(msi_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->dev = dev;
	desc->nvec_used = nvec;
	if (affinity) {
		desc->affinity = static_cast<irq_affinity_entry*>(kmalloc_array(nvec, sizeof(*affinity), GFP_KERNEL));
		if (!desc->affinity) {
			kfree(desc);
			return nullptr;
		}
		memcpy(desc->affinity, affinity, nvec * sizeof(*affinity));
	}
	return desc;
}

static void desc_free(msi_desc* desc)
{
	kfree(desc->affinity);
	kfree(desc);
}

// Descriptor lock held. On failure the descriptor is freed.
int msi_desc_insert(device* dev, msi_desc* desc, unsigned int index)
{
	msi_device_data* md = msi_data_of(dev);
	unsigned int size = msi_domain_size(dev);
	int ret;
	if (index == MSI_ANY_INDEX) {
		u32 id = 0;
		{
			XaLockGuard guard(&md->store);
			ret = __xa_alloc(&md->store, &id, desc, XA_LIMIT(0, size - 1), GFP_KERNEL);
		}
		if (!ret)
			desc->msi_index = static_cast<u16>(id);
	} else if (index >= size) {
		ret = -ERANGE;
	} else {
		{
			XaLockGuard guard(&md->store);
			ret = __xa_insert(&md->store, index, desc, GFP_KERNEL);
		}
		if (!ret)
			desc->msi_index = static_cast<u16>(index);
	}
	if (ret)
		desc_free(desc);
	return ret;
}

int msi_insert_desc_copy(device* dev, unsigned int domid, const msi_desc* template_desc)
{
	if (WARN_ON_ONCE(domid != MSI_DEFAULT_DOMAIN || !msi_data_of(dev)))
		return -EINVAL;
	msi_desc* desc = msi_desc_create(dev, template_desc->nvec_used, template_desc->affinity);
	if (!desc)
		return -ENOMEM;
	desc->pci = template_desc->pci;
	return msi_desc_insert(dev, desc, template_desc->msi_index);
}

void msi_descs_free_range(device* dev, const msi_range* range)
{
	msi_device_data* md = msi_data_of(dev);
	msi_for_each_desc_in(md, range->first, range->last, [md](msi_desc* desc) {
		{
			XaLockGuard guard(&md->store);
			(void)__xa_erase(&md->store, desc->msi_index);
		}
		// Still holding interrupts: leave it in memory rather than free
		// what their descriptors point at.
		if (WARN_ON_ONCE(desc->irq))
			return;
		desc_free(desc);
	});
}

void msi_descs_free(device* dev, unsigned int domid, unsigned int first, unsigned int last)
{
	msi_range range{domid, first, last, 0};
	if (msi_range_valid(dev, &range))
		msi_descs_free_range(dev, &range);
}

static bool desc_matches(const msi_desc* desc, msi_desc_filter filter)
{
	switch (filter) {
	case msi_desc_filter::all:
		return true;
	case msi_desc_filter::not_associated:
		return !desc->irq;
	case msi_desc_filter::associated:
		return desc->irq != 0;
	}
	WARN_ON_ONCE(true);
	return false;
}

static msi_desc* find_from_cursor(msi_device_data* md, msi_desc_filter filter)
{
	unsigned long idx = md->iter_index;
	for (void* e = xa_find(&md->store, &idx, MSI_MAX_INDEX, XA_PRESENT); e;
	     e = xa_find_after(&md->store, &idx, MSI_MAX_INDEX, XA_PRESENT)) {
		auto* desc = static_cast<msi_desc*>(e);
		if (desc_matches(desc, filter)) {
			md->iter_index = idx;
			return desc;
		}
	}
	md->iter_index = MSI_ITER_IDLE;
	return nullptr;
}

msi_desc* msi_domain_first_desc(device* dev, unsigned int domid, msi_desc_filter filter)
{
	msi_device_data* md = msi_data_of(dev);
	if (WARN_ON_ONCE(!md || domid != MSI_DEFAULT_DOMAIN))
		return nullptr;
	md->iter_index = 0;
	return find_from_cursor(md, filter);
}

msi_desc* msi_next_desc(device* dev, unsigned int domid, msi_desc_filter filter)
{
	msi_device_data* md = msi_data_of(dev);
	if (WARN_ON_ONCE(!md || domid != MSI_DEFAULT_DOMAIN))
		return nullptr;
	if (md->iter_index >= MSI_MAX_INDEX)
		return nullptr;
	md->iter_index++;
	return find_from_cursor(md, filter);
}

unsigned int msi_domain_get_virq(device* dev, unsigned int domid, unsigned int index)
{
	msi_device_data* md = msi_data_of(dev);
	if (!md)
		return 0;
	if (WARN_ON_ONCE(index > MSI_MAX_INDEX || domid != MSI_DEFAULT_DOMAIN))
		return 0;
	bool single_msi = dev_pci_msi_enabled && dev_pci_msi_enabled(dev);
	MutexGuard guard(md->mutex_);
	auto* desc = static_cast<msi_desc*>(xa_load(&md->store, single_msi ? 0 : index));
	if (!desc || !desc->irq)
		return 0;
	if (!single_msi)
		return desc->irq;
	return index < desc->nvec_used ? desc->irq + index : 0;
}

bool msi_device_has_isolated_msi(device* dev)
{
	for (irq_domain* d = dev_get_msi_domain ? dev_get_msi_domain(dev) : nullptr; d; d = d->parent)
		if (d->flags & IRQ_DOMAIN_FLAG_ISOLATED_MSI)
			return true;
	return false;
}

void get_cached_msi_msg(unsigned int irq, msi_msg* msg)
{
	irq_data* d = irq_get_irq_data(irq);
	msi_desc* entry = d ? d->common->msi_descriptor : nullptr;
	if (entry)
		*msg = entry->msg;
}

} // namespace tarvo
