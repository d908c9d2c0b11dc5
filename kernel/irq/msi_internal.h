// What the MSI files share.
#pragma once

#include <tarvo/msi.h>

namespace tarvo {

constexpr unsigned int MSI_DOMAIN_SIZE_MAX = 0x10000;

// The index range of a range operation.
struct msi_range {
	unsigned int domid;
	unsigned int first;
	unsigned int last;
	unsigned int nirqs;
};

msi_device_data* msi_data_of(device* dev);
unsigned int msi_domain_size(device* dev);
bool msi_range_valid(device* dev, const msi_range* range);
int msi_alloc_locked(device* dev, const msi_range* range);
void msi_free_locked(device* dev, const msi_range* range);
void msi_descs_free_range(device* dev, const msi_range* range);
msi_desc* msi_desc_create(device* dev, unsigned int nvec, const irq_affinity_entry* affinity);
int msi_desc_insert(device* dev, msi_desc* desc, unsigned int index);

// Descriptors of the range in index order (descriptor lock held).
template <typename Fn>
void msi_for_each_desc_in(msi_device_data* md, unsigned int first, unsigned int last, Fn fn)
{
	unsigned long idx = first;
	for (void* e = xa_find(&md->store, &idx, last, XA_PRESENT); e;
	     e = xa_find_after(&md->store, &idx, last, XA_PRESENT))
		fn(static_cast<msi_desc*>(e));
}

} // namespace tarvo
