// Interrupt domains: creation and removal, names, the global list and its
// lookup by firmware node and parameters, the default host domain, controller
// identities for controllers without a firmware node, and the translation
// helpers.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/devres.h>
#include <tarvo/printk.h>
#include <tarvo/seams/device.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

// Newest first; guarded by domain_list_mutex, which also serialises
// renaming and the clearing of the default host domain on removal.
static LIST_HEAD(domain_list);
static DEFINE_MUTEX(domain_list_mutex);
static irq_domain* default_host;
static int unnamed_domains; // atomic

// Controller identities.
static const char* irqchip_fwnode_get_name(const fwnode_handle* fwnode)
{
	return container_of(fwnode, const irqchip_fwnode, fwnode)->name;
}

static const fwnode_operations irqchip_fwnode_ops = {irqchip_fwnode_get_name};

bool is_irqchip_fwnode(const fwnode_handle* fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }

const char* irqchip_fwnode_name(const fwnode_handle* fwnode)
{
	return is_irqchip_fwnode(fwnode) ? irqchip_fwnode_get_name(fwnode) : nullptr;
}

fwnode_handle* __irq_domain_alloc_fwnode(unsigned int kind, int id, const char* name, phys_addr_t* pa)
{
	auto* fwid = static_cast<irqchip_fwnode*>(kzalloc(sizeof(irqchip_fwnode), GFP_KERNEL));
	char* n;
	switch (kind) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!fwid || !n) {
		kfree(n);
		kfree(fwid);
		return nullptr;
	}
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	fwid->kind = kind;
	fwid->name = n;
	fwid->pa = pa;
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle* fwnode)
{
	if (!fwnode || WARN_ON(!is_irqchip_fwnode(fwnode)))
		return;
	auto* fwid = container_of(fwnode, irqchip_fwnode, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

static int name_from_irqchip_fwnode(irq_domain* domain, const irq_domain_spec* spec)
{
	if (spec->suffix)
		return -EINVAL;
	auto* fwid = container_of(spec->fwnode, irqchip_fwnode, fwnode);
	bool named = fwid->kind == IRQCHIP_FWNODE_NAMED || fwid->kind == IRQCHIP_FWNODE_NAMED_ID;
	if (!named && !spec->bus_token) {
		domain->name = fwid->name; // borrowed from the identity
		return 0;
	}
	domain->name = spec->bus_token ? kasprintf(GFP_KERNEL, "%s-%d", fwid->name, static_cast<int>(spec->bus_token))
				       : kasprintf(GFP_KERNEL, "%s", fwid->name);
	return domain->name ? 0 : -ENOMEM;
}

static int name_from_firmware_node(irq_domain* domain, const irq_domain_spec* spec)
{
	const char* sep = spec->suffix ? "-" : "";
	const char* suffix = spec->suffix ? spec->suffix : "";
	char* name = spec->bus_token ? kasprintf(GFP_KERNEL, "%pfw%s%s-%d", spec->fwnode, sep, suffix,
						 static_cast<int>(spec->bus_token))
				     : kasprintf(GFP_KERNEL, "%pfw%s%s", spec->fwnode, sep, suffix);
	if (!name)
		return -ENOMEM;
	for (char* p = name; *p; p++)
		if (*p == '/')
			*p = ':';
	domain->name = name;
	return 0;
}

static int name_unknown(irq_domain* domain, const irq_domain_spec* spec)
{
	if (spec->fwnode)
		pr_err("irq: Invalid fwnode type for irqdomain\n");
	int n = __atomic_add_fetch(&unnamed_domains, 1, __ATOMIC_RELAXED);
	domain->name = spec->bus_token ? kasprintf(GFP_KERNEL, "unknown-%d-%d", n, static_cast<int>(spec->bus_token))
				       : kasprintf(GFP_KERNEL, "unknown-%d", n);
	return domain->name ? 0 : -ENOMEM;
}

// Every name but the one borrowed from an identity is owned.
static int choose_name(irq_domain* domain, const irq_domain_spec* spec)
{
	fwnode_handle* node = spec->fwnode;
	int ret;
	if (is_irqchip_fwnode(node))
		ret = name_from_irqchip_fwnode(domain, spec);
	else if (node && ((is_acpi_device_node && is_acpi_device_node(node)) ||
			  (is_software_node && is_software_node(node))))
		ret = name_from_firmware_node(domain, spec);
	else
		ret = name_unknown(domain, spec);
	if (!ret && !(is_irqchip_fwnode(node) && domain->name == irqchip_fwnode_name(node)))
		domain->flags |= IRQ_DOMAIN_NAME_OWNED;
	return ret;
}

static void release_domain(irq_domain* domain)
{
	if (domain->fwnode) {
		if (fwnode_dev_initialized)
			fwnode_dev_initialized(domain->fwnode, false);
		if (fwnode_handle_put)
			fwnode_handle_put(domain->fwnode);
	}
	if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
		kfree(domain->name);
	kfree(domain);
}

irq_domain* irq_domain_create(const irq_domain_spec* spec, bool alloc_descs, bool force_associate)
{
	if (WARN_ON(spec->direct_limit))
		return ERR_PTR<irq_domain>(-EINVAL);
	auto* domain = static_cast<irq_domain*>(
		kzalloc(sizeof(irq_domain) + spec->size * sizeof(irq_data*), GFP_KERNEL));
	if (!domain)
		return ERR_PTR<irq_domain>(-ENOMEM);
	int err = choose_name(domain, spec);
	if (err) {
		kfree(domain);
		return ERR_PTR<irq_domain>(err);
	}

	domain->fwnode = spec->fwnode;
	if (domain->fwnode) {
		if (fwnode_handle_get)
			(void)fwnode_handle_get(domain->fwnode);
		if (fwnode_dev_initialized)
			fwnode_dev_initialized(domain->fwnode, true);
	}
	INIT_RADIX_TREE(&domain->hwirq_tree, GFP_KERNEL);
	domain->ops = spec->ops;
	domain->host_data = spec->host_data;
	domain->bus_token = spec->bus_token;
	domain->hwirq_max = spec->hwirq_max;
	domain->linear_size = spec->size;
	mutex_init(&domain->mutex_);
	domain->root = domain;
	if (spec->ops && spec->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	domain->flags |= spec->flags;
	domain->exit = spec->exit;
	if (spec->parent) {
		domain->parent = spec->parent;
		domain->root = spec->parent->root;
	}

	if (spec->generic_chip_info)
		err = -EINVAL;
	else if (spec->init)
		err = spec->init(domain);
	if (err) {
		release_domain(domain);
		return ERR_PTR<irq_domain>(err);
	}

	mutex_lock(&domain_list_mutex);
	list_add(&domain->link, &domain_list);
	mutex_unlock(&domain_list_mutex);

	if (alloc_descs && spec->first_virq &&
	    irq_alloc_descs(static_cast<int>(spec->first_virq), spec->first_virq, spec->size, -1) < 0)
		pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
			static_cast<int>(spec->first_virq));
	if ((force_associate || spec->first_virq) && spec->size > spec->first_hwirq)
		irq_domain_associate_many(domain, spec->first_virq, spec->first_hwirq,
					  static_cast<int>(spec->size - spec->first_hwirq));
	return domain;
}

irq_domain* irq_domain_instantiate(const irq_domain_spec* spec) { return irq_domain_create(spec, false, false); }

static void devm_domain_release(device*, void* res) { irq_domain_remove(*static_cast<irq_domain**>(res)); }

irq_domain* devm_irq_domain_instantiate(device* dev, const irq_domain_spec* spec)
{
	auto* dr = static_cast<irq_domain**>(__devres_alloc_node(
						 devm_domain_release, sizeof(irq_domain*), GFP_KERNEL, -1,
						 "devm_irq_domain_remove"));
	if (!dr)
		return ERR_PTR<irq_domain>(-ENOMEM);
	irq_domain* domain = irq_domain_instantiate(spec);
	if (IS_ERR(domain)) {
		devres_free(dr);
		return domain;
	}
	*dr = domain;
	devres_add(dev, dr);
	return domain;
}

static irq_domain* or_null(irq_domain* d) { return IS_ERR(d) ? nullptr : d; }

irq_domain* irq_domain_create_hierarchy(irq_domain* parent, u32 flags, unsigned int size, fwnode_handle* fwnode,
					const irq_domain_ops* ops, void* host_data)
{
	irq_domain_spec spec{};
	spec.fwnode = fwnode;
	spec.flags = flags;
	spec.size = size;
	spec.hwirq_max = size ? size : 0xffffffffUL;
	spec.ops = ops;
	spec.host_data = host_data;
	spec.parent = parent;
	return or_null(irq_domain_instantiate(&spec));
}

irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
				     const irq_domain_ops* ops, void* host_data)
{
	irq_domain_spec spec{};
	spec.fwnode = fwnode;
	spec.size = size;
	spec.hwirq_max = size;
	spec.first_virq = first_irq;
	spec.ops = ops;
	spec.host_data = host_data;
	return or_null(irq_domain_create(&spec, true, false));
}

irq_domain* irq_domain_create_legacy(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
				     unsigned int first_hwirq, const irq_domain_ops* ops, void* host_data)
{
	irq_domain_spec spec{};
	spec.fwnode = fwnode;
	spec.size = size + first_hwirq;
	spec.hwirq_max = size + first_hwirq;
	spec.first_hwirq = first_hwirq;
	spec.first_virq = first_irq;
	spec.ops = ops;
	spec.host_data = host_data;
	return or_null(irq_domain_create(&spec, false, true));
}

// No device tree exists in this system: a node is never given.
irq_domain* irq_domain_add_legacy(device_node* node, unsigned int size, unsigned int first_irq,
				  unsigned int first_hwirq, const irq_domain_ops* ops, void* host_data)
{
	if (!node)
		return nullptr;
	return irq_domain_create_legacy(nullptr, size, first_irq, first_hwirq, ops, host_data);
}

void irq_domain_remove(irq_domain* domain)
{
	if (domain->exit)
		domain->exit(domain);
	mutex_lock(&domain_list_mutex);
	WARN_ON(!xa_empty(&domain->hwirq_tree));
	list_del(&domain->link);
	if (default_host == domain)
		default_host = nullptr;
	mutex_unlock(&domain_list_mutex);
	release_domain(domain);
}

void irq_domain_update_bus_token(irq_domain* domain, u32 bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	MutexGuard guard(domain_list_mutex);
	domain->bus_token = bus_token;
	char* name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, static_cast<int>(bus_token));
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
		kfree(domain->name);
	domain->flags |= IRQ_DOMAIN_NAME_OWNED;
	domain->name = name;
}

void irq_set_default_host(irq_domain* domain) { WRITE_ONCE(default_host, domain); }
irq_domain* irq_get_default_host() { return READ_ONCE(default_host); }

irq_domain* irq_find_matching_fwspec(irq_fwspec* fwspec, u32 bus_token)
{
	fwnode_handle* fwnode = fwspec->fwnode;
	MutexGuard guard(domain_list_mutex);
	irq_domain* h;
	list_for_each_entry(h, &domain_list, link) {
		bool yes;
		if (h->ops && h->ops->select && bus_token != DOMAIN_BUS_ANY)
			yes = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			yes = h->ops->match(h, nullptr, bus_token);
		else
			yes = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (yes)
			return h;
	}
	return nullptr;
}

void of_phandle_args_to_fwspec(device_node* np, const u32* args, unsigned int count, irq_fwspec* fwspec)
{
	WARN_ON_ONCE(np); // no device tree: no node has a firmware handle to give
	fwspec->fwnode = nullptr;
	fwspec->param_count = static_cast<int>(count);
	for (unsigned int i = 0; i < count && i < IRQ_FWSPEC_PARAMS; i++)
		fwspec->param[i] = args[i];
}

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
			     unsigned long* out_hwirq, unsigned int* out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_twocell(irq_domain*, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_twocell(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
			     unsigned long* out_hwirq, unsigned int* out_type)
{
	irq_fwspec fwspec;
	of_phandle_args_to_fwspec(node, intspec, intsize, &fwspec);
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
				unsigned long* out_hwirq, unsigned int* out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(irq_domain*, irq_fwspec* fwspec, unsigned long* out_hwirq, unsigned int* out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

const irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

} // namespace tarvo
