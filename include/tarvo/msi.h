// Message-signalled interrupts: the per-device store of MSI descriptors,
// per-device MSI domains created under an MSI parent domain, allocation and
// release of the interrupts of descriptor ranges, and the writing of the
// messages into the device when an interrupt is activated or moved.
#pragma once

#include <tarvo/irqdomain.h>
#include <tarvo/mutex.h>
#include <tarvo/xarray.h>

namespace tarvo {

struct irq_affinity_entry;

// The message a device writes to raise the interrupt.
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

// MSI indices run from 0 to 0xffff; 0 is the only domain id.
constexpr unsigned int MSI_MAX_INDEX = 0xffff;
constexpr unsigned int MSI_DEFAULT_DOMAIN = 0;
constexpr unsigned int MSI_ANY_INDEX = 0xffffffff;
constexpr unsigned long MSI_ITER_IDLE = 0xfffffffffffffffeUL;

// Bus-specific part of a descriptor (24 bytes).
struct msi_pci_desc {
	u32 msi_mask;
	u8 msi_attrib; // bit 0: MSI-X entry; bit 7: maskable
	u8 pad[3];
	void* mask_base;
	u64 reserved;
};
constexpr u8 MSI_ATTRIB_IS_MSIX = 0x01;
constexpr u8 MSI_ATTRIB_MASKABLE = 0x80;

// One MSI entry, or one multi-vector PCI MSI group.
struct msi_desc {
	u32 irq; // first interrupt number; 0 while not allocated
	u32 nvec_used;
	device* dev;
	msi_msg msg; // the last message written
	irq_affinity_entry* affinity; // nvec_used records, copied at creation; may be null
	void* sysfs_attrs;
	u16 msi_index;
	union {
		msi_pci_desc pci;
		u64 cookie; // wired-to-MSI: hwirq low 32 bits, trigger type high 32 bits
	};
};

// The device's MSI state (released with the device).
struct msi_device_data {
	unsigned long properties;
	mutex mutex_; // the descriptor lock; before the root domain mutex
	xarray store; // msi_desc by index
	irq_domain* domain;
	unsigned long iter_index; // MSI_ITER_IDLE when no iteration runs
};

// The 72-byte argument passed down a hierarchy at allocation. The generic
// fields come first; the architecture keeps its own record (x86: the
// IO-APIC part) in the last 24 bytes.
struct msi_alloc_arg {
	u32 type;
	u32 flags;
	u32 devid;
	u32 reserved;
	u64 hwirq;
	const cpumask* mask;
	msi_desc* desc;
	void* data;
	u8 arch[24];
};
static_assert(sizeof(msi_alloc_arg) == 72, "msi_alloc_arg: 72 bytes");

struct msi_info;

// Hooks of an MSI domain, in slot order.
struct msi_domain_hooks {
	unsigned long (*get_hwirq)(msi_info* info, msi_alloc_arg* arg);
	int (*init_irq)(irq_domain* domain, msi_info* info, unsigned int virq, unsigned long hwirq, msi_alloc_arg* arg);
	void (*free_irq)(irq_domain* domain, msi_info* info, unsigned int virq);
	int (*prepare)(irq_domain* domain, device* dev, int nvec, msi_alloc_arg* arg);
	void (*prepare_desc)(irq_domain* domain, msi_alloc_arg* arg, msi_desc* desc);
	void (*set_desc)(msi_alloc_arg* arg, msi_desc* desc);
	int (*alloc_irqs)(irq_domain* domain, device* dev, int nvec);
	void (*free_irqs)(irq_domain* domain, device* dev);
	void (*post_free)(irq_domain* domain, device* dev);
	int (*translate)(irq_domain* domain, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type);
};

// msi_info flags.
constexpr u32 MSI_FLAG_USE_DEF_DOM_OPS = 0x1;
constexpr u32 MSI_FLAG_USE_DEF_CHIP_OPS = 0x2;
constexpr u32 MSI_FLAG_ACTIVATE_EARLY = 0x4;
constexpr u32 MSI_FLAG_MUST_REACTIVATE = 0x8;
constexpr u32 MSI_FLAG_DEV_SYSFS = 0x10;
constexpr u32 MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS = 0x20;
constexpr u32 MSI_FLAG_FREE_MSI_DESCS = 0x40;
constexpr u32 MSI_FLAG_USE_DEV_FWNODE = 0x80;
constexpr u32 MSI_FLAG_PARENT_PM_DEV = 0x100;
constexpr u32 MSI_FLAG_LEVEL_CAPABLE = 0x40000;
constexpr u32 MSI_FLAG_NO_AFFINITY = 0x200000;
constexpr u32 MSI_FLAG_NO_MASK = 0x400000;

// The host data of an MSI domain.
struct msi_info {
	u32 flags;
	u32 bus_token;
	u32 size; // 0 means 65536
	msi_domain_hooks* hooks;
	irq_chip* chip;
	void* chip_data;
	irq_flow_handler_t handler;
	void* handler_data;
	const char* handler_name;
	void* data;
};

// What an MSI parent domain offers to the per-device domains below it.
struct msi_parent_hooks {
	const char* prefix;
	bool (*init_dev_msi_info)(device* dev, irq_domain* domain, irq_domain* msi_parent_domain, msi_info* info);
};

// Given by the parent code when a per-device domain is made; copied whole.
struct msi_domain_template {
	char name[48];
	irq_chip chip;
	msi_domain_hooks hooks;
	msi_info info;
};

// Iteration filters.
enum class msi_desc_filter : int { all = 0, not_associated = 1, associated = 2 };

// The descriptor lock and iteration under it.
void msi_lock_descs(device* dev);
void msi_unlock_descs(device* dev);
msi_desc* msi_domain_first_desc(device* dev, unsigned int domid, msi_desc_filter filter);
msi_desc* msi_next_desc(device* dev, unsigned int domid, msi_desc_filter filter);
unsigned int msi_domain_get_virq(device* dev, unsigned int domid, unsigned int index);
bool msi_device_has_isolated_msi(device* dev);
void get_cached_msi_msg(unsigned int irq, msi_msg* msg);
int msi_domain_alloc_irqs_range(device* dev, unsigned int domid, unsigned int first, unsigned int last);
void msi_domain_free_irqs_all(device* dev, unsigned int domid);

// Used by the bus code (PCI MSI) and the domain core.
int msi_device_data_setup(device* dev);
bool msi_create_device_domain(device* dev, unsigned int domid, const msi_domain_template* template_,
			      unsigned int hwsize, void* domain_data, void* chip_data);
void msi_remove_device_domain(device* dev, unsigned int domid);
bool msi_device_domain_matches(device* dev, unsigned int domid, u32 bus_token);
irq_domain* msi_create_domain(fwnode_handle* fwnode, msi_info* info, irq_domain* parent, u32 flags);
inline irq_domain* msi_create_domain_noflags(fwnode_handle* fwnode, msi_info* info, irq_domain* parent)
{
	return msi_create_domain(fwnode, info, parent, 0);
}
bool msi_parent_init_device_info(device* dev, irq_domain* domain, irq_domain* parent_domain, msi_info* info);
int msi_alloc_range_locked(device* dev, unsigned int domid, unsigned int first, unsigned int last);
int msi_alloc_all_locked(device* dev, unsigned int domid, int nirqs);

// The pair returned by msi_alloc_irq_at: index (or a negative error) and
// the interrupt number.
struct msi_map {
	int index;
	unsigned int virq;
};
msi_map msi_alloc_irq_at(device* dev, unsigned int domid, unsigned int index, const irq_affinity_entry* affinity,
			 const u64* cookie);
msi_map msi_alloc_irq_at_locked(device* dev, unsigned int domid, unsigned int index,
				const irq_affinity_entry* affinity, const u64* cookie);
void msi_free_range(device* dev, unsigned int domid, unsigned int first, unsigned int last);
void msi_free_range_locked(device* dev, unsigned int domid, unsigned int first, unsigned int last);
void msi_free_all_locked(device* dev, unsigned int domid);
void msi_descs_free(device* dev, unsigned int domid, unsigned int first, unsigned int last);
int msi_insert_desc_copy(device* dev, unsigned int domid, const msi_desc* template_desc);

// Wired interrupts converted to MSI (bus token DOMAIN_BUS_WIRED_TO_MSI).
int msi_domain_alloc_wired_irq(irq_domain* domain, u32 hwirq, u32 type);
void msi_domain_free_wired_irq(irq_domain* domain, unsigned int virq);

msi_info* msi_domain_info_of(irq_domain* domain);

// The default chip operation of MSI domains: the parent picks the target,
// then the message is composed again and written.
int msi_domain_set_affinity(irq_data* d, const cpumask* mask, bool force);

} // namespace tarvo
