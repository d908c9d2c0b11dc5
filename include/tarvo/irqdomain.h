// Interrupt domains: each controller's translation between its hardware
// interrupt numbers (hwirq) and the kernel's interrupt numbers (virq), flat
// or stacked in a hierarchy whose root on x86 is the CPU vector domain.
//
// A hierarchy interrupt has one irq_data per domain from the child up to
// the root. Reverse lookups (hwirq -> descriptor) take no lock and run in
// interrupt context; all changes of a hierarchy are serialised by its root
// domain's mutex.
#pragma once

#include <tarvo/irq.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/radix-tree.h>
#include <tarvo/seams/device.h>

namespace tarvo {

struct irq_domain;
struct irq_fwspec;
struct msi_parent_hooks;
struct irq_affinity_entry;

// Domain flag bits.
constexpr u32 IRQ_DOMAIN_FLAG_HIERARCHY = 0x1;
constexpr u32 IRQ_DOMAIN_NAME_OWNED = 0x2;
constexpr u32 IRQ_DOMAIN_FLAG_MSI = 0x10;
constexpr u32 IRQ_DOMAIN_FLAG_ISOLATED_MSI = 0x20;
constexpr u32 IRQ_DOMAIN_FLAG_NO_MAP = 0x40;
constexpr u32 IRQ_DOMAIN_FLAG_MSI_PARENT = 0x100;
constexpr u32 IRQ_DOMAIN_FLAG_MSI_DEVICE = 0x200;

// Bus tokens: what kind of consumer a domain serves.
constexpr u32 DOMAIN_BUS_ANY = 0;
constexpr u32 DOMAIN_BUS_WIRED = 1;
constexpr u32 DOMAIN_BUS_GENERIC_MSI = 2;
constexpr u32 DOMAIN_BUS_PCI_MSI = 3;
constexpr u32 DOMAIN_BUS_PCI_DEVICE_MSI = 11;
constexpr u32 DOMAIN_BUS_PCI_DEVICE_MSIX = 12;
constexpr u32 DOMAIN_BUS_DMAR = 13;
constexpr u32 DOMAIN_BUS_AMDVI = 14;
constexpr u32 DOMAIN_BUS_WIRED_TO_MSI = 16;

// A firmware interrupt specification.
constexpr int IRQ_FWSPEC_PARAMS = 16;
struct irq_fwspec {
	fwnode_handle* fwnode;
	int param_count;
	u32 param[IRQ_FWSPEC_PARAMS];
};

// The device-tree argument record (no device tree exists; the node is
// always null here).
struct device_node;
struct of_phandle_args {
	device_node* np;
	int args_count;
	u32 args[IRQ_FWSPEC_PARAMS];
};
void of_phandle_args_to_fwspec(device_node* np, const u32* args, unsigned int count, irq_fwspec* fwspec);

// Optional hooks, in slot order.
struct irq_domain_ops {
	int (*match)(irq_domain* d, device_node* node, u32 bus_token);
	int (*select)(irq_domain* d, irq_fwspec* fwspec, u32 bus_token);
	int (*map)(irq_domain* d, unsigned int virq, unsigned long hwirq);
	void (*unmap)(irq_domain* d, unsigned int virq);
	int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
		     unsigned long* out_hwirq, unsigned int* out_type);
	int (*alloc)(irq_domain* d, unsigned int virq, unsigned int nr_irqs, void* arg);
	void (*free)(irq_domain* d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(irq_domain* d, irq_data* irqd, bool reserve);
	void (*deactivate)(irq_domain* d, irq_data* irqd);
	int (*translate)(irq_domain* d, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type);
};

extern const irq_domain_ops irq_domain_simple_ops;

struct irq_domain {
	list_links link; // on the domain list; guarded by the domain-list mutex
	const char* name;
	const irq_domain_ops* ops;
	void* host_data;
	u32 flags;
	u32 mapped_count; // guarded by the root's mutex
	mutex mutex_;	  // only the root domain's is taken
	irq_domain* root;
	fwnode_handle* fwnode;
	u32 bus_token;
	void* generic_chips; // always null
	device* dev;	     // per-device MSI domains
	device* pm_dev;	     // runtime power of this domain's interrupts
	irq_domain* parent;
	const msi_parent_hooks* msi_parent; // MSI parent domains: prefix and device-information hook
	void (*exit)(irq_domain* d);
	u64 hwirq_max;
	u32 linear_size;
	radix_tree_root hwirq_tree;	    // reverse map for hwirq >= linear_size
	irq_data* linear_map[]; // reverse map for hwirq < linear_size
};

// The description a domain is created from.
struct irq_domain_spec {
	fwnode_handle* fwnode;
	u32 flags;
	u32 size;
	u64 hwirq_max;
	u32 direct_limit; // must be 0
	u32 first_hwirq;
	u32 first_virq; // 0: none
	u32 bus_token;
	const char* suffix;
	const irq_domain_ops* ops;
	void* host_data;
	irq_domain* parent;
	void* generic_chip_info; // must be null
	int (*init)(irq_domain* d);
	void (*exit)(irq_domain* d);
};

// Identities for controllers without a firmware node of their own.
constexpr unsigned int IRQCHIP_FWNODE_REAL = 0;
constexpr unsigned int IRQCHIP_FWNODE_NAMED = 1;
constexpr unsigned int IRQCHIP_FWNODE_NAMED_ID = 2;

struct irqchip_fwnode {
	fwnode_handle fwnode;
	unsigned int kind;
	char* name;
	phys_addr_t* pa;
};

fwnode_handle* __irq_domain_alloc_fwnode(unsigned int kind, int id, const char* name, phys_addr_t* pa);
void irq_domain_free_fwnode(fwnode_handle* fwnode);
bool is_irqchip_fwnode(const fwnode_handle* fwnode);
const char* irqchip_fwnode_name(const fwnode_handle* fwnode); // null for other kinds

inline fwnode_handle* irq_domain_alloc_named_fwnode(const char* name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
inline fwnode_handle* irq_domain_alloc_named_id_fwnode(const char* name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}
inline fwnode_handle* irq_domain_alloc_fwnode(phys_addr_t* pa)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, nullptr, pa);
}

// Creation and removal. instantiate returns an error pointer on failure;
// the creators return null.
irq_domain* irq_domain_instantiate(const irq_domain_spec* spec);
irq_domain* devm_irq_domain_instantiate(device* dev, const irq_domain_spec* spec);
irq_domain* irq_domain_create_hierarchy(irq_domain* parent, u32 flags, unsigned int size, fwnode_handle* fwnode,
					const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
				     const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_create_legacy(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
				     unsigned int first_hwirq, const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_legacy(device_node* node, unsigned int size, unsigned int first_irq,
				  unsigned int first_hwirq, const irq_domain_ops* ops, void* host_data);
void irq_domain_remove(irq_domain* domain);
void irq_domain_update_bus_token(irq_domain* domain, u32 bus_token);

void irq_set_default_host(irq_domain* domain);
irq_domain* irq_get_default_host();
irq_domain* irq_find_matching_fwspec(irq_fwspec* fwspec, u32 bus_token);

// Translation helpers (xlate / translate hooks).
int irq_domain_xlate_onecell(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
			     unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_twocell(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
			     unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
				unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_translate_onecell(irq_domain* d, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_translate_twocell(irq_domain* d, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type);

// Mappings of flat domains; interrupt numbers are 0 when there is none.
unsigned int irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq, const irq_affinity_entry* affinity);
inline unsigned int irq_create_mapping(irq_domain* domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
int irq_domain_associate(irq_domain* domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_fwspec_mapping(irq_fwspec* fwspec);
unsigned int irq_create_of_mapping(of_phandle_args* args);
void irq_dispose_mapping(unsigned int virq);

// Reverse lookup without a lock (interrupt context): the descriptor, with
// its number stored through virq when given; null when nothing is mapped.
irq_desc* __irq_resolve_mapping(irq_domain* domain, unsigned long hwirq, unsigned int* virq);
inline unsigned int irq_find_mapping(irq_domain* domain, unsigned long hwirq)
{
	unsigned int virq = 0;
	return __irq_resolve_mapping(domain, hwirq, &virq) ? virq : 0;
}

// Hierarchies.
int __irq_domain_alloc_irqs(irq_domain* domain, int irq_base, unsigned int nr_irqs, int node, void* arg,
			    bool realloc, const irq_affinity_entry* affinity);
inline int irq_domain_alloc_irqs(irq_domain* domain, unsigned int nr_irqs, int node, void* arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_parent(irq_domain* domain, unsigned int irq_base, unsigned int nr_irqs, void* arg);
void irq_domain_free_irqs_parent(irq_domain* domain, unsigned int irq_base, unsigned int nr_irqs);
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(irq_domain* domain, unsigned int virq, unsigned long hwirq, irq_chip* chip,
				  void* chip_data);
void irq_domain_set_info(irq_domain* domain, unsigned int virq, unsigned long hwirq, irq_chip* chip, void* chip_data,
			 irq_flow_handler_t handler, void* handler_data, const char* handler_name);
void irq_domain_reset_irq_data(irq_data* irq_data);
void irq_domain_free_irqs_common(irq_domain* domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(irq_domain* domain, unsigned int virq, unsigned int nr_irqs);
int irq_domain_disconnect_hierarchy(irq_domain* domain, unsigned int virq);
int irq_domain_push_irq(irq_domain* domain, int virq, void* arg);
int irq_domain_pop_irq(irq_domain* domain, int virq);

// Activation of all levels, root first (0 at once when already active),
// and deactivation, top first.
int irq_domain_activate_levels(irq_data* irq_data, bool reserve);
void irq_domain_deactivate_levels(irq_data* irq_data);

// The chip value that marks where a hierarchy ends (trimmed at allocation).
inline irq_chip* irq_chip_not_connected() { return reinterpret_cast<irq_chip*>(-107L /* -ENOTCONN */); }

inline bool irq_domain_is_hierarchy(const irq_domain* d) { return d->flags & IRQ_DOMAIN_FLAG_HIERARCHY; }
inline bool irq_domain_is_msi(const irq_domain* d) { return d->flags & IRQ_DOMAIN_FLAG_MSI; }
inline bool irq_domain_is_msi_parent(const irq_domain* d) { return d->flags & IRQ_DOMAIN_FLAG_MSI_PARENT; }
inline bool irq_domain_is_msi_device(const irq_domain* d) { return d->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE; }

} // namespace tarvo
