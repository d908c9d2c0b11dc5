// Memory counters: per-CPU differentials folded into the zone, node and
// global counters past a threshold, and per-CPU event counts.
#include <tarvo/bitops.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>

#include "internal.h"

namespace tarvo {

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t nr_memmap_pages, nr_memmap_boot_pages;
vm_event_state __percpu* vm_event_states;

namespace {

// Events counted before the per-CPU event array exists.
atomic_long_t boot_events[NR_VM_EVENT_ITEMS];

inline bool item_in_bytes(node_stat_item item)
{
	return item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B;
}

void zone_counter_add(zone* z, zone_stat_item item, long x)
{
	atomic_add(x, &z->stat_counts[item]);
	atomic_add(x, &vm_zone_stat[item]);
}

void node_counter_add(pglist_data* pgdat, node_stat_item item, long x)
{
	atomic_add(x, &pgdat->vm_stat[item]);
	atomic_add(x, &vm_node_stat[item]);
}

// Adds `delta` to a differential; returns what must go to the shared
// counters (0: nothing). `overstep` is +1 for increments, -1 for
// decrements, 0 for plain changes.
long diff_update(s8* diff, s8 threshold, long delta, int overstep)
{
	s8 old = __atomic_load_n(diff, __ATOMIC_RELAXED);
	for (;;) {
		long x = old + delta;
		long out = 0;
		long keep = x;
		if (x > threshold || x < -threshold) {
			long half = threshold / 2;
			out = x + overstep * half;
			keep = -overstep * half;
		}
		if (__atomic_compare_exchange_n(diff, &old, static_cast<s8>(keep), false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return out;
	}
}

void zone_mod(zone* z, zone_stat_item item, long delta, int overstep)
{
	if (!z->cpu_stats) {
		zone_counter_add(z, item, delta);
		return;
	}
	preempt_disable();
	per_cpu_zonestat* pcs = per_cpu_ptr(z->cpu_stats, smp_processor_id());
	long out = diff_update(&pcs->diff[item], pcs->fold_threshold, delta, overstep);
	preempt_enable();
	if (out)
		zone_counter_add(z, item, out);
}

void node_mod(pglist_data* pgdat, node_stat_item item, long delta, int overstep)
{
	if (item_in_bytes(item))
		delta >>= PAGE_SHIFT;
	if (!pgdat->per_cpu_nodestats) {
		node_counter_add(pgdat, item, delta);
		return;
	}
	preempt_disable();
	per_cpu_nodestat* pcs = per_cpu_ptr(pgdat->per_cpu_nodestats, smp_processor_id());
	long out = diff_update(&pcs->diff[item], pcs->fold_threshold, delta, overstep);
	preempt_enable();
	if (out)
		node_counter_add(pgdat, item, out);
}

unsigned long read_positive(long v) { return v < 0 ? 0 : static_cast<unsigned long>(v); }

int fls_ul(unsigned long v) { return v ? 64 - __builtin_clzl(v) : 0; }

} // namespace

void count_vm_events(vm_event_item item, long delta)
{
	if (!vm_event_states) {
		atomic_add(delta, &boot_events[item]);
		return;
	}
	preempt_disable();
	__atomic_fetch_add(&per_cpu_ptr(vm_event_states, smp_processor_id())->event[item],
			   static_cast<unsigned long>(delta), __ATOMIC_RELAXED);
	preempt_enable();
}

void all_vm_events(unsigned long* out)
{
	for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		out[i] = static_cast<unsigned long>(atomic_read(&boot_events[i]));
	if (!vm_event_states)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const vm_event_state* st = per_cpu_ptr(vm_event_states, cpu);
		for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			out[i] += READ_ONCE(st->event[i]);
	}
}

void vmstat_reset_for_test()
{
	if (vm_event_states)
		free_percpu(vm_event_states);
	vm_event_states = nullptr;
	for (auto& c : boot_events)
		atomic_set(&c, 0);
	for (auto& c : vm_zone_stat)
		atomic_set(&c, 0);
	for (auto& c : vm_node_stat)
		atomic_set(&c, 0);
	atomic_set(&nr_memmap_pages, 0);
	atomic_set(&nr_memmap_boot_pages, 0);
}

void __mod_zone_page_state(zone* z, zone_stat_item item, long delta) { zone_mod(z, item, delta, 0); }
void __mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta) { node_mod(pgdat, item, delta, 0); }
void __inc_zone_page_state(page* p, zone_stat_item item) { zone_mod(page_zone(p), item, 1, 1); }
void __dec_zone_page_state(page* p, zone_stat_item item) { zone_mod(page_zone(p), item, -1, -1); }
void __inc_node_page_state(page* p, node_stat_item item) { node_mod(page_pgdat(p), item, 1, 1); }
void __dec_node_page_state(page* p, node_stat_item item) { node_mod(page_pgdat(p), item, -1, -1); }
void mod_zone_page_state(zone* z, zone_stat_item item, long delta) { zone_mod(z, item, delta, 0); }
void mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta) { node_mod(pgdat, item, delta, 0); }
void inc_zone_page_state(page* p, zone_stat_item item) { zone_mod(page_zone(p), item, 1, 1); }
void dec_zone_page_state(page* p, zone_stat_item item) { zone_mod(page_zone(p), item, -1, -1); }
void inc_node_page_state(page* p, node_stat_item item) { node_mod(page_pgdat(p), item, 1, 1); }
void dec_node_page_state(page* p, node_stat_item item) { node_mod(page_pgdat(p), item, -1, -1); }

unsigned long zone_page_state(const zone* z, zone_stat_item item)
{
	return read_positive(atomic_read(&z->stat_counts[item]));
}

unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item)
{
	long x = atomic_read(&z->stat_counts[item]);
	if (z->cpu_stats) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			x += READ_ONCE(per_cpu_ptr(z->cpu_stats, cpu)->diff[item]);
	}
	return read_positive(x);
}

unsigned long node_page_state(const pglist_data* pgdat, node_stat_item item)
{
	return read_positive(atomic_read(&pgdat->vm_stat[item]));
}

unsigned long global_zone_page_state(zone_stat_item item) { return read_positive(atomic_read(&vm_zone_stat[item])); }
unsigned long global_node_page_state(node_stat_item item) { return read_positive(atomic_read(&vm_node_stat[item])); }

void vmstat_percpu_setup(zone* z)
{
	if (!z->cpu_stats)
		z->cpu_stats = alloc_percpu(per_cpu_zonestat);
	pglist_data* pgdat = z->owner_node;
	if (!pgdat->per_cpu_nodestats)
		pgdat->per_cpu_nodestats = alloc_percpu(per_cpu_nodestat);
	if (!vm_event_states)
		vm_event_states = alloc_percpu(vm_event_state);
}

void stat_thresholds_refresh()
{
	unsigned int cpus = num_online_cpus();
	pglist_data* pgdat = &contig_page_data;
	unsigned int cpu;
	if (pgdat->per_cpu_nodestats)
		for_each_cpu(cpu, cpu_online_mask)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->fold_threshold = 0;
	for_each_populated_zone(z) {
		int t = 2 * fls_ul(cpus) * (1 + fls_ul(zone_managed_pages(z) >> 15));
		if (t > 125)
			t = 125;
		if (z->cpu_stats)
			for_each_cpu(cpu, cpu_online_mask)
				per_cpu_ptr(z->cpu_stats, cpu)->fold_threshold = static_cast<s8>(t);
		if (pgdat->per_cpu_nodestats)
			for_each_cpu(cpu, cpu_online_mask) {
				per_cpu_nodestat* n = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
				if (n->fold_threshold < t)
					n->fold_threshold = static_cast<s8>(t);
			}
		unsigned long tolerate = low_wmark_pages(z) - min_wmark_pages(z);
		unsigned long drift = static_cast<unsigned long>(cpus) * static_cast<unsigned long>(t);
		if (drift > tolerate)
			z->drift_mark = high_wmark_pages(z) + drift;
	}
}

bool vmstat_fold_cpu(unsigned int cpu, bool decay_pagesets)
{
	bool changed = false;
	for_each_populated_zone(z) {
		if (z->cpu_stats) {
			per_cpu_zonestat* pcs = per_cpu_ptr(z->cpu_stats, cpu);
			for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
				s8 v = __atomic_exchange_n(&pcs->diff[i], static_cast<s8>(0), __ATOMIC_RELAXED);
				if (v) {
					zone_counter_add(z, static_cast<zone_stat_item>(i), v);
					changed = true;
				}
			}
		}
		if (decay_pagesets && z->pageset && pcp_decay_high(z, per_cpu_ptr(z->pageset, cpu)))
			changed = true;
	}
	pglist_data* pgdat = &contig_page_data;
	if (pgdat->per_cpu_nodestats) {
		per_cpu_nodestat* pcs = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
		for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			s8 v = __atomic_exchange_n(&pcs->diff[i], static_cast<s8>(0), __ATOMIC_RELAXED);
			if (v) {
				node_counter_add(pgdat, static_cast<node_stat_item>(i), v);
				changed = true;
			}
		}
	}
	return changed;
}

// The thresholds follow the number of online CPUs. (The dead CPU's
// differentials are folded by the page allocator's step.)
static int vmstat_cpu_change(unsigned int)
{
	stat_thresholds_refresh();
	return 0;
}

static int __init vmstat_hotplug_init()
{
	if (__cpuhp_setup_state(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", false, nullptr, vmstat_cpu_change) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", false, vmstat_cpu_change, nullptr) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");
	return 0;
}
early_initcall(vmstat_hotplug_init);

void vmstat_fold_dead_cpu(unsigned int cpu)
{
	vmstat_fold_cpu(cpu, false);
	if (!vm_event_states)
		return;
	vm_event_state* st = per_cpu_ptr(vm_event_states, cpu);
	for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		unsigned long v = __atomic_exchange_n(&st->event[i], 0UL, __ATOMIC_RELAXED);
		atomic_add(static_cast<long>(v), &boot_events[i]);
	}
}

void zone_free_census(zone* z, unsigned int order, contig_page_info* info)
{
	info->free_pages = info->free_blocks_total = info->free_blocks_suitable = 0;
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long blocks = READ_ONCE(z->order_area[o].block_count);
		info->free_blocks_total += blocks;
		info->free_pages += blocks << o;
		if (o >= order)
			info->free_blocks_suitable += blocks << (o - order);
	}
}

namespace {

int frag_index_of(unsigned int order, const contig_page_info* info)
{
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	unsigned long requested = 1UL << order;
	return 1000 - static_cast<int>((1000 + info->free_pages * 1000 / requested) / info->free_blocks_total);
}

} // namespace

int frag_index(zone* z, unsigned int order)
{
	contig_page_info info;
	zone_free_census(z, order, &info);
	return frag_index_of(order, &info);
}

int frag_percent(zone* z, unsigned int order)
{
	contig_page_info info;
	zone_free_census(z, order, &info);
	if (!info.free_pages)
		return 0;
	return static_cast<int>((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

int unusable_index(unsigned int order, const contig_page_info* info)
{
	if (!info->free_pages)
		return 1000;
	return static_cast<int>((info->free_pages - (info->free_blocks_suitable << order)) * 1000 / info->free_pages);
}

} // namespace tarvo
