// MSI domains: their operations (allocation through the parent, writing the
// message when an interrupt is activated, moved or deactivated), the
// default hooks, and per-device domains made under an MSI parent.
#include "internal.h"
#include "msi_internal.h"

#include <tarvo/bug.h>
#include <tarvo/devres.h>
#include <tarvo/seams/device.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

unsigned long default_get_hwirq(msi_info*, msi_alloc_arg* arg) { return arg->hwirq; }

int default_init_irq(irq_domain* domain, msi_info* info, unsigned int virq, unsigned long hwirq, msi_alloc_arg*)
{
	(void)irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, false, info->handler_name);
		if (info->handler_data)
			(void)irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

int default_prepare(irq_domain*, device*, int, msi_alloc_arg* arg)
{
	*arg = msi_alloc_arg{};
	return 0;
}

void default_set_desc(msi_alloc_arg* arg, msi_desc* desc) { arg->desc = desc; }

msi_domain_hooks default_hooks = {
	.get_hwirq = default_get_hwirq,
	.init_irq = default_init_irq,
	.prepare = default_prepare,
	.set_desc = default_set_desc,
};

msi_info* info_of(irq_domain* domain) { return msi_domain_info_of(domain); }

unsigned long get_hwirq(msi_info* info, msi_alloc_arg* arg)
{
	return info->hooks->get_hwirq ? info->hooks->get_hwirq(info, arg) : default_get_hwirq(info, arg);
}

int init_irq(irq_domain* domain, msi_info* info, unsigned int virq, unsigned long hwirq, msi_alloc_arg* arg)
{
	auto fn = info->hooks->init_irq ? info->hooks->init_irq : default_init_irq;
	return fn(domain, info, virq, hwirq, arg);
}

int msi_alloc(irq_domain* domain, unsigned int virq, unsigned int nr_irqs, void* arg)
{
	msi_info* info = info_of(domain);
	auto* a = static_cast<msi_alloc_arg*>(arg);
	unsigned long hwirq = get_hwirq(info, a);
	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;
	if (domain->parent) {
		int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}
	for (unsigned int i = 0; i < nr_irqs; i++) {
		int ret = init_irq(domain, info, virq + i, hwirq + i, a);
		if (ret < 0) {
			if (info->hooks->free_irq)
				while (i-- > 0)
					info->hooks->free_irq(domain, info, virq + i);
			irq_domain_free_irqs_top(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

void msi_free(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	msi_info* info = info_of(domain);
	if (info->hooks->free_irq)
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->hooks->free_irq(domain, info, virq + i);
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

// The second message of a pair carries level-triggered MSI; only domains
// and chips that support it may produce one.
void check_level(irq_domain* domain, const msi_msg* msg)
{
	msi_info* info = info_of(domain);
	if (!(info->flags & MSI_FLAG_LEVEL_CAPABLE) || !info->chip || !(info->chip->flags & IRQ_CHIP_LEVEL_MSI))
		WARN_ON(msg[1].address_lo || msg[1].address_hi || msg[1].data);
}

void write_msg(irq_data* d, msi_msg* msg)
{
	if (d->chip && d->chip->write_msi_msg)
		d->chip->write_msi_msg(d, msg);
}

int msi_activate(irq_domain* domain, irq_data* d, bool)
{
	msi_msg msg[2] = {};
	WARN_ON(irq_compose_msi_message(d, msg));
	check_level(domain, msg);
	write_msg(d, msg);
	return 0;
}

void msi_deactivate(irq_domain*, irq_data* d)
{
	msi_msg msg[2] = {};
	write_msg(d, msg);
}

int msi_translate(irq_domain* domain, irq_fwspec* fwspec, unsigned long* hwirq, unsigned int* type)
{
	msi_info* info = info_of(domain);
	if (info->hooks->translate)
		return info->hooks->translate(domain, fwspec, hwirq, type);
	return -ENOTSUPP;
}

const irq_domain_ops msi_domain_ops = {
	.alloc = msi_alloc,
	.free = msi_free,
	.activate = msi_activate,
	.deactivate = msi_deactivate,
	.translate = msi_translate,
};

// A per-device domain's copy of its template, with the identity it made.
struct device_bundle {
	msi_domain_template tmpl;
};

} // namespace

int msi_domain_set_affinity(irq_data* d, const cpumask* mask, bool force)
{
	irq_data* parent = d->parent;
	if (!parent || !parent->chip->set_affinity)
		return -EINVAL;
	int ret = parent->chip->set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_DONE) {
		msi_msg msg[2] = {};
		WARN_ON(irq_compose_msi_message(d, msg));
		check_level(d->domain, msg);
		write_msg(d, msg);
	}
	return ret;
}

irq_domain* msi_create_domain(fwnode_handle* fwnode, msi_info* info, irq_domain* parent, u32 flags)
{
	if (info->size > MSI_DOMAIN_SIZE_MAX)
		return nullptr;
	if (!info->size)
		info->size = MSI_DOMAIN_SIZE_MAX;
	if (!info->hooks) {
		info->hooks = &default_hooks;
	} else if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
		msi_domain_hooks* h = info->hooks;
		if (!h->get_hwirq)
			h->get_hwirq = default_get_hwirq;
		if (!h->init_irq)
			h->init_irq = default_init_irq;
		if (!h->prepare)
			h->prepare = default_prepare;
		if (!h->set_desc)
			h->set_desc = default_set_desc;
	}
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
		irq_chip* chip = info->chip;
		BUG_ON(!chip || !chip->mask || !chip->unmask);
		if (!(info->flags & MSI_FLAG_NO_AFFINITY) && !chip->set_affinity)
			chip->set_affinity = msi_domain_set_affinity;
	}
	irq_domain* domain =
		irq_domain_create_hierarchy(parent, flags | IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_ops, info);
	if (!domain)
		return nullptr;
	irq_domain_update_bus_token(domain, info->bus_token);
	if ((info->flags & MSI_FLAG_PARENT_PM_DEV) && parent)
		domain->pm_dev = parent->pm_dev;
	return domain;
}

bool msi_parent_init_device_info(device* dev, irq_domain* domain, irq_domain* parent_domain, msi_info* info)
{
	irq_domain* parent = domain->parent;
	if (WARN_ON_ONCE(!parent || !parent->msi_parent || !parent->msi_parent->init_dev_msi_info))
		return false;
	return parent->msi_parent->init_dev_msi_info(dev, parent, parent_domain, info);
}

bool msi_create_device_domain(device* dev, unsigned int domid, const msi_domain_template* template_,
			      unsigned int hwsize, void* domain_data, void* chip_data)
{
	irq_domain* parent = dev_get_msi_domain ? dev_get_msi_domain(dev) : nullptr;
	if (!parent || !irq_domain_is_msi_parent(parent) || domid != MSI_DEFAULT_DOMAIN)
		return false;

	auto* bundle = static_cast<device_bundle*>(kmalloc(sizeof(device_bundle), GFP_KERNEL));
	if (!bundle)
		return false;
	bundle->tmpl = *template_;
	msi_domain_template& t = bundle->tmpl;
	t.info.size = hwsize;
	t.info.chip = &t.chip;
	t.info.hooks = &t.hooks;
	t.info.data = domain_data;
	t.info.chip_data = chip_data;
	const char* prefix = parent->msi_parent && parent->msi_parent->prefix ? parent->msi_parent->prefix : "";
	(void)snprintf(t.name, sizeof(t.name), "%s%s-%s", prefix, template_->chip.name ? template_->chip.name : "",
		       dev_name(dev));
	t.chip.name = t.name;

	fwnode_handle* fwnode;
	bool made_fwnode = false;
	if (t.info.flags & MSI_FLAG_USE_DEV_FWNODE) {
		fwnode = dev_fwnode ? dev_fwnode(dev) : nullptr;
	} else {
		fwnode = irq_domain_alloc_named_fwnode(t.name);
		made_fwnode = true;
		if (!fwnode) {
			kfree(bundle);
			return false;
		}
	}

	bool ok = false;
	if (msi_device_data_setup(dev) == 0) {
		msi_device_data* md = msi_data_of(dev);
		msi_lock_descs(dev);
		if (!WARN_ON_ONCE(md->domain) && parent->msi_parent && parent->msi_parent->init_dev_msi_info &&
		    parent->msi_parent->init_dev_msi_info(dev, parent, parent, &t.info)) {
			irq_domain* domain = msi_create_domain(fwnode, &t.info, parent, IRQ_DOMAIN_FLAG_MSI_DEVICE);
			if (domain) {
				domain->dev = dev;
				md->domain = domain;
				ok = true;
			}
		}
		msi_unlock_descs(dev);
	}
	if (!ok) {
		if (made_fwnode)
			irq_domain_free_fwnode(fwnode);
		kfree(bundle);
	}
	return ok;
}

void msi_remove_device_domain(device* dev, unsigned int domid)
{
	msi_device_data* md = msi_data_of(dev);
	if (!md || domid != MSI_DEFAULT_DOMAIN)
		return;
	MutexGuard guard(md->mutex_);
	irq_domain* domain = md->domain;
	if (!domain || !irq_domain_is_msi_device(domain))
		return;
	md->domain = nullptr;
	msi_info* info = info_of(domain);
	fwnode_handle* fwnode = domain->fwnode;
	irq_domain_remove(domain);
	if (!(info->flags & MSI_FLAG_USE_DEV_FWNODE))
		irq_domain_free_fwnode(fwnode);
	kfree(container_of(container_of(info, msi_domain_template, info), device_bundle, tmpl));
}

bool msi_device_domain_matches(device* dev, unsigned int domid, u32 bus_token)
{
	msi_device_data* md = msi_data_of(dev);
	if (!md || domid != MSI_DEFAULT_DOMAIN)
		return false;
	MutexGuard guard(md->mutex_);
	irq_domain* domain = md->domain;
	return domain && irq_domain_is_msi_device(domain) && info_of(domain)->bus_token == bus_token;
}

} // namespace tarvo
