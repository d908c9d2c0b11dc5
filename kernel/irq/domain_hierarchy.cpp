// Hierarchy domains: allocating an interrupt through every domain from the
// child to the root (one irq_data per level), freeing it, pushing and
// popping a top level, and activating the levels root first.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>

namespace tarvo {

irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq)
{
	for (irq_data* d = irq_get_irq_data(virq); d; d = d->parent)
		if (d->domain == domain)
			return d;
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(irq_domain* domain, unsigned int virq, unsigned long hwirq, irq_chip* chip,
				  void* chip_data)
{
	irq_data* d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	d->chip = chip ? chip : &no_irq_chip;
	d->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(irq_domain* domain, unsigned int virq, unsigned long hwirq, irq_chip* chip, void* chip_data,
			 irq_flow_handler_t handler, void* handler_data, const char* handler_name)
{
	(void)irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, false, handler_name);
	(void)irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data* d)
{
	d->hwirq = 0;
	d->chip = &no_irq_chip;
	d->chip_data = nullptr;
}

static void free_hierarchy(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	if (!domain->ops || !domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, virq + i))
			domain->ops->free(domain, virq + i, 1);
}

int irq_domain_alloc_irqs_parent(irq_domain* domain, unsigned int irq_base, unsigned int nr_irqs, void* arg)
{
	irq_domain* parent = domain->parent;
	if (!parent || !parent->ops || !parent->ops->alloc)
		return -ENOSYS;
	return parent->ops->alloc(parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(irq_domain* domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		free_hierarchy(domain->parent, irq_base, nr_irqs);
}

void irq_domain_free_irqs_common(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data* d = irq_domain_get_irq_data(domain, virq + i);
		if (d)
			irq_domain_reset_irq_data(d);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		(void)irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_disconnect_hierarchy(irq_domain* domain, unsigned int virq)
{
	irq_data* d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -EINVAL;
	d->chip = irq_chip_not_connected();
	return 0;
}

// Unlinks and frees the levels below the top of each interrupt; the top
// levels lose their domain.
static void free_levels(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data* top = irq_get_irq_data(virq + i);
		if (!top)
			continue;
		irq_data* d = top->parent;
		top->parent = nullptr;
		top->domain = nullptr;
		while (d) {
			irq_data* next = d->parent;
			kfree(d);
			d = next;
		}
	}
}

static int alloc_levels(unsigned int virq, unsigned int nr_irqs, irq_domain* domain)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data* d = irq_get_irq_data(virq + i);
		d->domain = domain;
		for (irq_domain* parent = domain->parent; parent; parent = parent->parent) {
			auto* level = static_cast<irq_data*>(kzalloc(sizeof(irq_data), GFP_KERNEL));
			if (!level) {
				free_levels(virq, i + 1);
				return -ENOMEM;
			}
			level->irq = d->irq;
			level->common = d->common;
			level->domain = parent;
			d->parent = level;
			d = level;
		}
	}
	return 0;
}

static bool real_chip(const irq_chip* chip) { return chip && !IS_ERR(chip); }

// Checks the pattern the alloc hooks left: real chips down to an optional
// not-connected marker, nothing below it; trims the marked part.
static int trim_hierarchy(unsigned int virq)
{
	irq_data* top = irq_get_irq_data(virq);
	if (!real_chip(top->chip))
		return -EINVAL;
	irq_data* tail = nullptr;
	for (irq_data* d = top; d; d = d->parent) {
		if (tail) {
			if (d->chip)
				return -EINVAL;
		} else if (d->chip == irq_chip_not_connected()) {
			tail = d;
		} else if (!real_chip(d->chip)) {
			return -EINVAL;
		}
	}
	if (!tail)
		return 0;
	pr_info("irq: IRQ%d: trimming hierarchy from %s\n", static_cast<int>(virq), tail->domain->name);
	irq_data* above = top;
	while (above->parent != tail)
		above = above->parent;
	above->parent = nullptr;
	while (tail) {
		irq_data* next = tail->parent;
		kfree(tail);
		tail = next;
	}
	return 0;
}

static void insert_levels(unsigned int virq)
{
	for (irq_data* d = irq_get_irq_data(virq); d; d = d->parent) {
		d->domain->mapped_count++;
		revmap_set(d->domain, d);
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

int irq_domain_alloc_irqs_locked(irq_domain* domain, int irq_base, unsigned int nr_irqs, int node, void* arg,
				 bool realloc, const irq_affinity_entry* affinity)
{
	int virq = irq_base;
	if (!realloc || irq_base < 0) {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	}
	unsigned int base = static_cast<unsigned int>(virq);
	if (alloc_levels(base, nr_irqs, domain)) {
		irq_free_descs(base, nr_irqs);
		return -ENOMEM;
	}

	int ret = domain->ops && domain->ops->alloc ? domain->ops->alloc(domain, base, nr_irqs, arg) : -ENOSYS;
	if (ret >= 0) {
		for (unsigned int i = 0; i < nr_irqs && ret >= 0; i++)
			ret = trim_hierarchy(base + i);
		// The hooks succeeded: give back what they took before unwinding.
		if (ret < 0)
			free_hierarchy(domain, base, nr_irqs);
	}
	if (ret < 0) {
		free_levels(base, nr_irqs);
		irq_free_descs(base, nr_irqs);
		return ret;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		insert_levels(base + i);
	return virq;
}

int __irq_domain_alloc_irqs(irq_domain* domain, int irq_base, unsigned int nr_irqs, int node, void* arg,
			    bool realloc, const irq_affinity_entry* affinity)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain) {
		WARN(true, "domain is NULL; cannot allocate IRQ\n");
		return -EINVAL;
	}
	MutexGuard guard(domain->root->mutex_);
	return irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

// Root mutex held: the interrupt becomes unrequestable and unreachable
// through the reverse maps before anything is freed.
static void remove_levels(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	for (irq_data* d = irq_get_irq_data(virq); d; d = d->parent) {
		d->domain->mapped_count--;
		revmap_clear(d->domain, d->hwirq);
	}
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	irq_data* d = irq_get_irq_data(virq);
	if (WARN(!d || !d->domain || !d->domain->ops || !d->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;
	irq_domain* domain = d->domain;
	{
		MutexGuard guard(domain->root->mutex_);
		for (unsigned int i = 0; i < nr_irqs; i++)
			remove_levels(virq + i);
		free_hierarchy(domain, virq, nr_irqs);
	}
	free_levels(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_push_irq(irq_domain* domain, int virq, void* arg)
{
	irq_desc* desc = virq >= 0 ? irq_desc_lookup(static_cast<unsigned int>(virq)) : nullptr;
	if (!desc || !domain)
		return -EINVAL;
	irq_data* top = &desc->top_data;
	if (domain->parent != top->domain)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;
	auto* moved = static_cast<irq_data*>(kzalloc(sizeof(irq_data), GFP_KERNEL));
	if (!moved)
		return -ENOMEM;

	MutexGuard guard(domain->root->mutex_);
	*moved = *top;
	top->parent = moved;
	top->domain = domain;
	top->mask = 0;
	top->hwirq = 0;
	top->chip = nullptr;
	top->chip_data = nullptr;
	int ret = domain->ops->alloc(domain, static_cast<unsigned int>(virq), 1, arg);
	if (ret) {
		*top = *moved;
		kfree(moved);
		return ret;
	}
	if (moved->domain)
		revmap_repoint(moved->domain, moved);
	revmap_set(domain, top);
	return 0;
}

int irq_domain_pop_irq(irq_domain* domain, int virq)
{
	irq_desc* desc = virq >= 0 ? irq_desc_lookup(static_cast<unsigned int>(virq)) : nullptr;
	if (!desc || !domain)
		return -EINVAL;
	irq_data* top = &desc->top_data;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (WARN_ON(irq_domain_get_irq_data(domain, static_cast<unsigned int>(virq)) != top))
		return -EINVAL;
	if (WARN_ON(!top->parent))
		return -EINVAL;

	irq_data* below;
	{
		MutexGuard guard(domain->root->mutex_);
		below = top->parent;
		top->parent = nullptr;
		revmap_clear(domain, top->hwirq);
		free_hierarchy(domain, static_cast<unsigned int>(virq), 1);
		*top = *below;
		if (top->domain)
			revmap_repoint(top->domain, top);
	}
	kfree(below);
	return 0;
}

static void deactivate_from(irq_data* d)
{
	for (; d; d = d->parent)
		if (d->domain && d->domain->ops && d->domain->ops->deactivate)
			d->domain->ops->deactivate(d->domain, d);
}

// Root first: a level is activated only after everything below it.
static int activate_from(irq_data* d, bool reserve)
{
	int ret = 0;
	if (d->parent)
		ret = activate_from(d->parent, reserve);
	if (!ret && d->domain && d->domain->ops && d->domain->ops->activate) {
		ret = d->domain->ops->activate(d->domain, d, reserve);
		if (ret && d->parent)
			deactivate_from(d->parent);
	}
	return ret;
}

int irq_domain_activate_levels(irq_data* d, bool reserve)
{
	if (irq_state_test(d, IRQ_STATE_ACTIVATED))
		return 0;
	int ret = activate_from(d, reserve);
	if (!ret)
		irq_state_set(d, IRQ_STATE_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_levels(irq_data* d)
{
	if (!irq_state_test(d, IRQ_STATE_ACTIVATED))
		return;
	deactivate_from(d);
	irq_state_clear(d, IRQ_STATE_ACTIVATED);
}

} // namespace tarvo
