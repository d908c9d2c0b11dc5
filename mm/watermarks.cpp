// Watermarks, lowmem reserves, the HighAtomic reserve and per-CPU list
// limits, derived from the amount of memory and the "vm" tunables.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/minmax.h>
#include <tarvo/mm_init.h>
#include <tarvo/printk.h>

#include "internal.h"

namespace tarvo {

int min_free_kbytes = 1024;
int min_free_kbytes_set = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int percpu_pagelist_high_fraction;
int lowmem_reserve_ratio[MAX_NR_ZONES] = { 256, 256, 32, 0 };

namespace {

// Serialises per-CPU limit changes (the high-and-batch lock).
DEFINE_SPINLOCK(pcp_batch_high_lock);

// factor x m / 10000 without overflowing for large m.
unsigned long per_ten_thousand(unsigned long m, unsigned long factor)
{
	return factor * (m / 10000) + factor * (m % 10000) / 10000;
}

unsigned long rounddown_pow2(unsigned long x) { return x ? 1UL << (63 - __builtin_clzl(x)) : 0; }

unsigned long isqrt(unsigned long x)
{
	unsigned long r = 0;
	for (unsigned long bit = 1UL << 62; bit; bit >>= 2) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
	}
	return r;
}

void pcp_limits_store(zone* z, int high_floor, int high_ceiling, int batch)
{
	if (!z->pageset)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu_pages* pcp = per_cpu_ptr(z->pageset, cpu);
		WRITE_ONCE(pcp->batch, batch);
		WRITE_ONCE(pcp->high_floor, high_floor);
		WRITE_ONCE(pcp->high_ceiling, high_ceiling);
	}
}

void total_reserve_compute()
{
	unsigned long total = 0;
	for_each_zone(z) {
		long max_res = 0;
		for (unsigned int j = static_cast<unsigned int>(zone_idx(z)); j < MAX_NR_ZONES; j++)
			max_res = max(max_res, z->lowmem_reserve[j]);
		unsigned long r = static_cast<unsigned long>(max_res) + high_wmark_pages(z);
		unsigned long managed = zone_managed_pages(z);
		total += r > managed ? managed : r;
	}
	contig_page_data.totalreserve_pages = total;
	totalreserve_pages = total;
}

} // namespace

int pcp_batch_for_zone(const zone* z)
{
	int batch = static_cast<int>(min(zone_managed_pages(z) >> 10, 256UL) / 4);
	if (batch < 1)
		batch = 1;
	// Rounded down to a power of two minus one: keeps batches from
	// aliasing with cache colouring.
	batch = static_cast<int>(rounddown_pow2(static_cast<unsigned long>(batch + batch / 2))) - 1;
	return batch < 1 ? 1 : batch;
}

int pcp_high_for_zone(const zone* z, int fraction, unsigned int cpus, int batch)
{
	unsigned long base = fraction ? zone_managed_pages(z) / static_cast<unsigned long>(fraction) : low_wmark_pages(z);
	if (!cpus)
		cpus = 1;
	long high = static_cast<long>(base / cpus);
	return static_cast<int>(max<long>(high, 4L * batch));
}

void zone_pcp_limits_update(zone* z, unsigned int cpus)
{
	int batch = pcp_batch_for_zone(z);
	int floor, ceiling;
	if (percpu_pagelist_high_fraction) {
		floor = ceiling = pcp_high_for_zone(z, percpu_pagelist_high_fraction, cpus, batch);
	} else {
		floor = pcp_high_for_zone(z, 0, cpus, batch);
		ceiling = pcp_high_for_zone(z, 8, cpus, batch);
	}
	if (z->cpu_high_min == floor && z->cpu_high_max == ceiling && z->cpu_batch == batch)
		return;
	z->cpu_high_min = floor;
	z->cpu_high_max = ceiling;
	z->cpu_batch = batch;
	pcp_limits_store(z, floor, ceiling, batch);
}

void min_free_kbytes_default()
{
	unsigned long lowmem_kb = 0;
	for (unsigned int i = 0; i <= ZONE_NORMAL; i++) {
		zone* z = &contig_page_data.node_zones[i];
		unsigned long managed = zone_managed_pages(z), high = high_wmark_pages(z);
		if (managed > high)
			lowmem_kb += (managed - high) * (PAGE_SIZE / 1024);
	}
	long new_min = static_cast<long>(isqrt(lowmem_kb * 16));
	if (new_min > min_free_kbytes_set)
		min_free_kbytes = static_cast<int>(clamp<long>(new_min, 128, 262144));
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			static_cast<int>(new_min), min_free_kbytes_set);
}

void lowmem_reserve_compute()
{
	for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
		zone* z = &contig_page_data.node_zones[i];
		if (lowmem_reserve_ratio[i] < 1)
			lowmem_reserve_ratio[i] = 0;
		for (unsigned int j = 0; j < MAX_NR_ZONES; j++)
			if (j <= i || i == ZONE_MOVABLE)
				z->lowmem_reserve[j] = 0;
		if (i == ZONE_MOVABLE)
			continue;
		unsigned long managed_above = 0;
		for (unsigned int j = i + 1; j < MAX_NR_ZONES; j++) {
			managed_above += zone_managed_pages(&contig_page_data.node_zones[j]);
			bool off = !lowmem_reserve_ratio[i] || !zone_managed_pages(z);
			z->lowmem_reserve[j] =
				off ? 0 : static_cast<long>(managed_above / static_cast<unsigned long>(lowmem_reserve_ratio[i]));
		}
	}
	total_reserve_compute();
}

void zone_wmarks_compute()
{
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
	unsigned long lowmem = 0;
	for_each_zone(z)
		if (zone_idx(z) != ZONE_MOVABLE)
			lowmem += zone_managed_pages(z);
	for_each_zone(z) {
		SpinIrqSaveGuard guard(z->lock);
		unsigned long managed = zone_managed_pages(z);
		unsigned long share = lowmem ? pages_min * managed / lowmem : 0;
		unsigned long min;
		if (zone_idx(z) == ZONE_MOVABLE)
			min = clamp<unsigned long>(managed / 1024, 32, 128);
		else
			min = share;
		unsigned long gap = max(share / 4, per_ten_thousand(managed, static_cast<unsigned long>(watermark_scale_factor)));
		z->boost = 0;
		z->watermark[WMARK_MIN] = min;
		z->watermark[WMARK_LOW] = min + gap;
		z->watermark[WMARK_HIGH] = min + 2 * gap;
		z->watermark[WMARK_PROMO] = min + 3 * gap;
	}
	total_reserve_compute();
	pcp_limits_all_update(num_online_cpus());
}

void pcp_limits_all_update(unsigned int cpus)
{
	SpinGuard guard(pcp_batch_high_lock);
	for_each_populated_zone(z)
		zone_pcp_limits_update(z, cpus);
}

// The start-up computation (an initcall in the running system).
void watermarks_init()
{
	min_free_kbytes_default();
	zone_wmarks_compute();
	stat_thresholds_refresh();
	lowmem_reserve_compute();
}

int min_free_kbytes_write(int value)
{
	if (value < 0)
		return -22;
	min_free_kbytes = value;
	min_free_kbytes_set = value;
	zone_wmarks_compute();
	return 0;
}

int watermark_scale_factor_write(int value)
{
	if (value < 1 || value > 3000)
		return -22;
	watermark_scale_factor = value;
	zone_wmarks_compute();
	return 0;
}

int percpu_pagelist_high_fraction_write(int value)
{
	SpinGuard guard(pcp_batch_high_lock);
	if (value && value < 8)
		return -22;
	if (value == percpu_pagelist_high_fraction)
		return 0;
	percpu_pagelist_high_fraction = value;
	for_each_populated_zone(z)
		zone_pcp_limits_update(z, num_online_cpus());
	return 0;
}

void pcp_cache_size_set(unsigned int cpu, unsigned long cache_slice_pages)
{
	for_each_populated_zone(z) {
		if (!z->pageset)
			continue;
		per_cpu_pages* pcp = per_cpu_ptr(z->pageset, cpu);
		SpinGuard guard(pcp->lock);
		if (cache_slice_pages > 3UL * static_cast<unsigned long>(pcp->batch))
			pcp->flags |= PCPF_FREE_HIGH_BATCH;
		else
			pcp->flags &= ~PCPF_FREE_HIGH_BATCH;
	}
}

void highatomic_reserve_block(page* p, unsigned int order, zone* z)
{
	unsigned long managed = zone_managed_pages(z);
	if (managed / 100 < pageblock_nr_pages)
		return;
	unsigned long limit = (managed / 100 + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	if (READ_ONCE(z->reserved_highatomic) >= limit)
		return;
	SpinIrqSaveGuard guard(z->lock);
	if (z->reserved_highatomic >= limit)
		return;
	unsigned int mt = get_pageblock_migratetype(p);
	if (mt >= MIGRATE_PCPTYPES)
		return;
	if (order < pageblock_order) {
		bool ok;
		move_freepages_block(z, p, MIGRATE_HIGHATOMIC, &ok);
		if (!ok)
			return;
		z->reserved_highatomic += pageblock_nr_pages;
	} else {
		change_pageblock_range(p, order, MIGRATE_HIGHATOMIC);
		z->reserved_highatomic += 1UL << order;
	}
}

bool highatomic_release_blocks(const alloc_request* ar, bool force)
{
	for_each_zoneref_from(zr, ar->first_eligible, ar->top_zone) {
		zone* z = zr->zone_ptr;
		if (!force && READ_ONCE(z->reserved_highatomic) <= pageblock_nr_pages)
			continue;
		SpinIrqSaveGuard guard(z->lock);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			list_links* l = &z->order_area[o].type_lists[MIGRATE_HIGHATOMIC];
			page* p = list_first_entry_or_null(l, page, lru);
			if (!p)
				continue;
			if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC) {
				unsigned long sub = min(pageblock_nr_pages, z->reserved_highatomic);
				z->reserved_highatomic -= sub;
			}
			bool moved;
			if (o < pageblock_order) {
				move_freepages_block(z, p, ar->mobility, &moved);
				MM_WARN_ONCE(!moved);
			} else {
				del_page_from_free_list(p, z, o, MIGRATE_HIGHATOMIC);
				change_pageblock_range(p, o, ar->mobility);
				add_to_free_list(p, z, o, ar->mobility, false);
				p->private_ = o;
				page_set_type(p, PGTY_buddy);
				moved = true;
			}
			if (moved)
				return true;
		}
	}
	return false;
}

unsigned long zone_pages_above_high(unsigned int top)
{
	unsigned long sum = 0;
	for (unsigned int i = 0; i <= top && i < MAX_NR_ZONES; i++) {
		zone* z = &contig_page_data.node_zones[i];
		unsigned long managed = zone_managed_pages(z), high = high_wmark_pages(z);
		if (managed > high)
			sum += managed - high;
	}
	return sum;
}

} // namespace tarvo
