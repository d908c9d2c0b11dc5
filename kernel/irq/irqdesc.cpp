// Interrupt descriptors: the sparse tree from numbers to descriptors,
// allocation and release of number ranges, lookup, and the early start-up
// that creates the legacy descriptors.
//
// The tree is read under RCU without locks (interrupt context included);
// writers hold the sparse lock. A released descriptor is freed only after a
// grace period, so a reader that found it may finish with it.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/devres.h>
#include <tarvo/init.h>
#include <tarvo/maple_tree.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/seams/device.h>
#include <tarvo/slab.h>

namespace tarvo {

int nr_irqs = NR_IRQS;
cpumask irq_default_cpus;

// Lock order: the sparse lock before any descriptor's locks.
static DEFINE_MUTEX(irq_tree_mutex);
// Number -> descriptor; written under irq_tree_mutex, read under RCU.
static maple_tree irq_desc_tree = {__SPIN_LOCK_UNLOCKED(irq_desc_tree.lock),
				   mt_flag::gap_tracking | mt_flag::rcu_mode | mt_flag::lock_external, nullptr};

// The highest number allocation may hand out.
constexpr unsigned long IRQ_NUMBER_LIMIT = 0x7fffffff;

void irq_tree_lock() { mutex_lock(&irq_tree_mutex); }
void irq_tree_unlock() { mutex_unlock(&irq_tree_mutex); }

irq_desc* irq_desc_lookup(unsigned int irq) { return static_cast<irq_desc*>(mtree_load(&irq_desc_tree, irq)); }

unsigned int irq_next_allocated(unsigned int irq)
{
	unsigned long index = irq;
	if (irq >= static_cast<unsigned int>(nr_irqs))
		return static_cast<unsigned int>(nr_irqs);
	auto* desc = static_cast<irq_desc*>(mt_find(&irq_desc_tree, &index, static_cast<unsigned long>(nr_irqs) - 1));
	return desc ? desc->top_data.irq : static_cast<unsigned int>(nr_irqs);
}

irq_data* irq_get_irq_data(unsigned int irq)
{
	irq_desc* desc = irq_desc_lookup(irq);
	return desc ? &desc->top_data : nullptr;
}

irq_desc* irq_desc_create(unsigned int irq, int node, u32 state, const cpumask* affinity, module* owner)
{
	auto* desc = static_cast<irq_desc*>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->cpu_counts = static_cast<u32*>(__alloc_percpu_gfp(sizeof(u32), alignof(u32), GFP_KERNEL));
	if (!desc->cpu_counts) {
		kfree(desc);
		return nullptr;
	}
	spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	INIT_LIST_HEAD(&desc->resend_link);

	desc->top_data.common = &desc->common;
	desc->top_data.irq = irq;
	desc->top_data.chip = &no_irq_chip;
	desc->status &= ~IRQ_MODIFIABLE_MASK;
	desc->common.state |= IRQ_STATE_DISABLED | IRQ_STATE_MASKED;
	desc->flow_handler = handle_bad_irq;
	desc->depth = 1;
	desc->owner = owner;
	(void)node; // one node in this configuration

	cpumask_copy(&desc->common.affinity, affinity ? affinity : &irq_default_cpus);
	desc->common.state |= state;
	return desc;
}

void irq_desc_destroy(irq_desc* desc)
{
	free_percpu(desc->cpu_counts);
	kfree(desc->percpu_enabled_mask);
	kfree(desc);
}

static void irq_desc_free_rcu(rcu_head* head) { irq_desc_destroy(container_of(head, irq_desc, rcu_link)); }

// Under the sparse lock.
static int tree_insert(unsigned int irq, irq_desc* desc)
{
	MA_STATE(mas, &irq_desc_tree, irq, irq);
	return mas_store_gfp(&mas, desc, GFP_KERNEL);
}

static void tree_erase(unsigned int irq)
{
	MA_STATE(mas, &irq_desc_tree, irq, irq);
	(void)mas_erase(&mas);
}

// Under the sparse lock: the lowest gap of cnt free numbers at or above from.
static long tree_find_gap(unsigned int from, unsigned int cnt)
{
	MA_STATE(mas, &irq_desc_tree, 0, 0);
	if (from > IRQ_NUMBER_LIMIT || mas_empty_area(&mas, from, IRQ_NUMBER_LIMIT, cnt))
		return -ENOSPC;
	return static_cast<long>(mas.index);
}

static void free_created(unsigned int start, unsigned int count)
{
	for (unsigned int i = count; i-- > 0;) {
		irq_desc* desc = irq_desc_lookup(start + i);
		tree_erase(start + i);
		irq_desc_destroy(desc);
	}
}

// Under the sparse lock: creates and inserts cnt descriptors from start.
static int create_range(unsigned int start, unsigned int cnt, int node, module* owner,
			const irq_affinity_entry* affinity)
{
	for (unsigned int i = 0; i < cnt; i++) {
		u32 state = 0;
		const cpumask* mask = nullptr;
		int desc_node = node;
		if (affinity) {
			state = IRQ_STATE_AFFINITY_SET;
			if (affinity[i].is_managed)
				state |= IRQ_STATE_MANAGED | IRQ_STATE_MANAGED_DOWN;
			mask = &affinity[i].mask;
			desc_node = 0;
		}
		irq_desc* desc = irq_desc_create(start + i, desc_node, state, mask, owner);
		// A descriptor that cannot be stored is as lost as one that
		// cannot be made: unwind rather than keep a number nobody finds.
		if (!desc || WARN_ON(tree_insert(start + i, desc))) {
			if (desc)
				irq_desc_destroy(desc);
			free_created(start, i);
			return -ENOMEM;
		}
	}
	return 0;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner,
		      const irq_affinity_entry* affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = static_cast<unsigned int>(irq);
	} else {
		from = irq_dynirq_lower_bound(from);
	}
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
	}

	MutexGuard guard(irq_tree_mutex);
	long start = tree_find_gap(from, cnt);
	if (start < 0)
		return static_cast<int>(start);
	if (irq >= 0 && start != irq)
		return -EEXIST;
	long end = start + cnt;
	if (end > nr_irqs) {
		if (end > 0x7fffffffL)
			return -ENOMEM;
		nr_irqs = static_cast<int>(end);
	}
	int ret = create_range(static_cast<unsigned int>(start), cnt, node, owner, affinity);
	return ret ? ret : static_cast<int>(start);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= static_cast<unsigned int>(nr_irqs) || cnt > static_cast<unsigned int>(nr_irqs) - from)
		return;
	MutexGuard guard(irq_tree_mutex);
	for (unsigned int i = 0; i < cnt; i++) {
		irq_desc* desc = irq_desc_lookup(from + i);
		if (!desc)
			continue;
		irq_resend_forget(desc);
		unregister_irq_dir(from + i, desc);
		tree_erase(from + i);
		call_rcu(&desc->rcu_link, irq_desc_free_rcu);
	}
}

namespace {

struct devm_descs {
	unsigned int from;
	unsigned int cnt;
};

void devm_descs_release(device*, void* res)
{
	auto* dr = static_cast<devm_descs*>(res);
	irq_free_descs(dr->from, dr->cnt);
}

} // namespace

int __devm_irq_alloc_descs(device* dev, int irq, unsigned int from, unsigned int cnt, int node, module* owner,
			   const irq_affinity_entry* affinity)
{
	auto* dr = static_cast<devm_descs*>(__devres_alloc_node(
						 devm_descs_release, sizeof(devm_descs), GFP_KERNEL, -1,
						 "devm_irq_desc_release"));
	if (!dr)
		return -ENOMEM;
	int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
	if (base < 0) {
		devres_free(dr);
		return base;
	}
	dr->from = static_cast<unsigned int>(base);
	dr->cnt = cnt;
	devres_add(dev, dr);
	return base;
}

irq_desc* irq_desc_get_locked(unsigned int irq, unsigned long* flags, bool bus, unsigned int check)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return nullptr;
	if (check & IRQ_GET_DESC_CHECK_KIND) {
		bool percpu_dev = desc->status & IRQ_PERCPU_DEV;
		if (percpu_dev != static_cast<bool>(check & IRQ_GET_DESC_CHECK_PERCPU))
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void irq_desc_put_locked(irq_desc* desc, unsigned long flags, bool bus)
{
	spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

static int handle_desc(irq_desc* desc)
{
	if (!desc)
		return -EINVAL;
	if (desc_state_test(desc, IRQ_STATE_HARDIRQ_ONLY) && WARN_ON_ONCE(!in_hardirq()))
		return -EPERM;
	irq_desc_handle(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_desc(irq_desc_lookup(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = handle_desc(irq_desc_lookup(irq));
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_irq(irq_domain* domain, unsigned long hwirq)
{
	return handle_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(irq_domain* domain, unsigned long hwirq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = handle_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
	local_irq_restore(flags);
	return ret;
}

int generic_run_domain_nmi(irq_domain* domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return handle_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int irq_percpu_dev_setup_partition(unsigned int irq, const cpumask* partition)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || desc->percpu_enabled_mask)
		return -EINVAL;
	auto* enabled = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
	if (!enabled)
		return -ENOMEM;
	desc->percpu_enabled_mask = enabled;
	desc->percpu_partition = partition ? partition : cpu_possible_mask;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEV);
	return 0;
}

int irq_percpu_dev_setup(unsigned int irq) { return irq_percpu_dev_setup_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, cpumask* affinity)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc || !desc->percpu_enabled_mask)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_partition);
	return 0;
}

bool irq_has_action(unsigned int irq)
{
	RcuReadGuard rcu;
	irq_desc* desc = irq_desc_lookup(irq);
	return desc && READ_ONCE(desc->action) != nullptr;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	RcuReadGuard rcu;
	irq_desc* desc = irq_desc_lookup(irq);
	return desc && (READ_ONCE(desc->status) & bitmask);
}

int irq_set_parent(unsigned int irq, unsigned int parent_irq)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->parent = parent_irq;
	irq_desc_put_locked(desc, flags, false);
	return 0;
}

void irq_early_setup()
{
	if (cpumask_empty(&irq_default_cpus))
		cpumask_setall(&irq_default_cpus);

	int count = irq_arch_probe_count();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
	if (nr_irqs < count)
		nr_irqs = count;

	{
		MutexGuard guard(irq_tree_mutex);
		if (count > 0 && create_range(0, static_cast<unsigned int>(count), 0, nullptr, nullptr))
			panic("irq: cannot allocate the %d legacy interrupt descriptors", count);
	}
	(void)irq_arch_early_init();
}

// "irqaffinity=": the default affinity, always with the boot CPU in it.
static int __init irq_affinity_setup(char* str)
{
	cpumask mask{};
	if (bitmap_parselist(str, mask.bits, static_cast<int>(nr_cpu_ids)) == 0)
		cpumask_copy(&irq_default_cpus, &mask);
	cpumask_set_cpu(smp_processor_id(), &irq_default_cpus);
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

} // namespace tarvo
