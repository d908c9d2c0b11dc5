// The text of the statistics files: "vmstat", "buddyinfo",
// "pagetypeinfo", "zoneinfo" and the two fragmentation files.
#include <tarvo/cpumask.h>
#include <tarvo/printk.h>
#include <tarvo/seq_buf.h>

#include "internal.h"

namespace tarvo {

int unusable_index(unsigned int order, const contig_page_info* info);

const char* const vmstat_text[] = {
	// Zone counters.
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
	"nr_zspages", "nr_free_cma", "nr_unaccepted",
	// Node counters.
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file", "workingset_nodes",
	"workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
	"workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages",
	"nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped", "nr_anon_transparent_hugepages",
	"nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "nr_throttled_written",
	"nr_kernel_misc_reclaimable", "nr_foll_pin_acquired", "nr_foll_pin_released", "nr_kernel_stack",
	"nr_page_table_pages", "nr_sec_page_table_pages", "nr_iommu_pages", "nr_swapcached", "pgdemote_kswapd",
	"pgdemote_direct", "pgdemote_khugepaged",
	// Computed values.
	"nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages", "nr_memmap_boot_pages",
	// Events.
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"allocstall_dma", "allocstall_dma32", "allocstall_normal", "allocstall_movable", "pgskip_dma", "pgskip_dma32",
	"pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault",
	"pgmajfault", "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged",
	"pgscan_kswapd", "pgscan_direct", "pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file",
	"pgsteal_anon", "pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache",
	"drop_slab", "oom_kill", "pgmigrate_success", "pgmigrate_fail", "thp_migration_success", "thp_migration_fail",
	"thp_migration_split", "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
	"compact_fail", "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned", "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded",
	"balloon_inflate", "balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit", "swpin_zero",
	"swpout_zero", "direct_map_level2_splits", "direct_map_level3_splits",
};
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VMSTAT_ITEMS && NR_VMSTAT_ITEMS == 137);

namespace {

constexpr unsigned int node_base = NR_VM_ZONE_STAT_ITEMS;
constexpr unsigned int computed_base = node_base + NR_VM_NODE_STAT_ITEMS;
constexpr unsigned int event_base = computed_base + 4;

const char* zone_stat_name(unsigned int i) { return vmstat_text[i]; }
const char* node_stat_name(unsigned int i) { return vmstat_text[node_base + i]; }

// Dirty thresholds belong to writeback, which does not exist yet.
unsigned long dirty_threshold() { return 0; }
unsigned long dirty_background_threshold() { return 0; }

} // namespace

void vmstat_show(seq_buf* s)
{
	static unsigned long v[NR_VMSTAT_ITEMS];
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_zone_page_state(static_cast<zone_stat_item>(i));
	for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		v[node_base + i] = global_node_page_state(static_cast<node_stat_item>(i));
	v[computed_base] = dirty_threshold();
	v[computed_base + 1] = dirty_background_threshold();
	v[computed_base + 2] = static_cast<unsigned long>(atomic_read(&nr_memmap_pages));
	v[computed_base + 3] = static_cast<unsigned long>(atomic_read(&nr_memmap_boot_pages));
	all_vm_events(v + event_base);
	v[event_base + PGPGIN] /= 2;
	v[event_base + PGPGOUT] /= 2;
	for (unsigned int i = 0; i < NR_VMSTAT_ITEMS; i++)
		seq_buf_printf(s, "%s %lu\n", vmstat_text[i], v[i]);
	seq_buf_printf(s, "nr_unstable 0\n");
}

void vmstat_refresh()
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		vmstat_fold_cpu(cpu, true);
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long v = atomic_read(&vm_zone_stat[i]);
		if (v < 0 && i != NR_ZONE_WRITE_PENDING && i != NR_FREE_CMA_PAGES)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", zone_stat_name(i), v);
	}
	for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		long v = atomic_read(&vm_node_stat[i]);
		if (v < 0 && i != NR_WRITEBACK)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", node_stat_name(i), v);
	}
}

void buddyinfo_show(seq_buf* s)
{
	for_each_populated_zone(z) {
		SpinIrqSaveGuard guard(z->lock);
		seq_buf_printf(s, "Node %d, zone %8s ", 0, z->name);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			seq_buf_printf(s, "%6lu ", z->order_area[o].block_count);
		seq_buf_printf(s, "\n");
	}
}

void pagetypeinfo_show(seq_buf* s)
{
	seq_buf_printf(s, "Page block order: %d\n", pageblock_order);
	seq_buf_printf(s, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_buf_printf(s, "\n");
	seq_buf_printf(s, "%-43s ", "Free pages count per migrate type at order");
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
		seq_buf_printf(s, "%6d ", o);
	seq_buf_printf(s, "\n");
	for_each_populated_zone(z) {
		for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++) {
			seq_buf_printf(s, "Node %4d, zone %8s, type %12s ", 0, z->name, migratetype_names[mt]);
			for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
				unsigned long n = 0;
				bool overflow = false;
				{
					SpinIrqSaveGuard guard(z->lock);
					list_links* pos;
					list_for_each(pos, &z->order_area[o].type_lists[mt]) {
						if (++n >= 100000) {
							overflow = true;
							break;
						}
					}
				}
				seq_buf_printf(s, "%s%6lu ", overflow ? ">" : "", n);
			}
			seq_buf_printf(s, "\n");
		}
	}
	seq_buf_printf(s, "\n%-23s", "Number of blocks type ");
	for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++)
		seq_buf_printf(s, "%12s ", migratetype_names[mt]);
	seq_buf_printf(s, "\n");
	for_each_populated_zone(z) {
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long start = z->start_pfn & ~(pageblock_nr_pages - 1);
		for (unsigned long pfn = start; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages) {
			unsigned long first = pfn < z->start_pfn ? z->start_pfn : pfn;
			if (!frame_has_map(first))
				continue;
			page* p = frame_to_page(first);
			if (page_zone(p) != z)
				continue;
			unsigned int mt = get_pageblock_migratetype(p);
			if (mt < MIGRATE_TYPES)
				count[mt]++;
		}
		seq_buf_printf(s, "Node %d, zone %8s ", 0, z->name);
		for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++)
			seq_buf_printf(s, "%12lu ", count[mt]);
		seq_buf_printf(s, "\n");
	}
}

void zoneinfo_show(seq_buf* s)
{
	pglist_data* pgdat = &contig_page_data;
	bool node_done = false;
	for_each_zone(z) {
		SpinIrqSaveGuard guard(z->lock);
		seq_buf_printf(s, "Node %d, zone %8s", 0, z->name);
		if (populated_zone(z) && !node_done) {
			node_done = true;
			seq_buf_printf(s, "\n  per-node stats");
			for (unsigned int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
				seq_buf_printf(s, "\n      %-12s %lu", node_stat_name(i),
					       node_page_state(pgdat, static_cast<node_stat_item>(i)));
		}
		seq_buf_printf(s,
			       "\n  pages free     %lu\n        boost    %lu\n        min      %lu\n"
			       "        low      %lu\n        high     %lu\n        promo    %lu\n"
			       "        spanned  %lu\n        present  %lu\n        managed  %lu\n        cma      %lu",
			       zone_page_state(z, NR_FREE_PAGES), z->boost, min_wmark_pages(z), low_wmark_pages(z),
			       high_wmark_pages(z), wmark_pages(z, WMARK_PROMO), z->spanned, z->present,
			       zone_managed_pages(z), 0UL);
		seq_buf_printf(s, "\n        protection: (%ld", z->lowmem_reserve[0]);
		for (unsigned int i = 1; i < MAX_NR_ZONES; i++)
			seq_buf_printf(s, ", %ld", z->lowmem_reserve[i]);
		seq_buf_printf(s, ")");
		if (!populated_zone(z)) {
			seq_buf_printf(s, "\n");
			continue;
		}
		for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_buf_printf(s, "\n      %-12s %lu", zone_stat_name(i),
				       zone_page_state(z, static_cast<zone_stat_item>(i)));
		seq_buf_printf(s, "\n  pagesets");
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			int count = 0, high = 0, batch = 1;
			if (z->pageset) {
				per_cpu_pages* pcp = per_cpu_ptr(z->pageset, cpu);
				count = pcp->count;
				high = pcp->high;
				batch = pcp->batch;
			}
			seq_buf_printf(s, "\n    cpu: %i\n              count: %i\n              high:  %i\n"
					  "              batch: %i",
				       cpu, count, high, batch);
		}
		int threshold = z->cpu_stats ? per_cpu_ptr(z->cpu_stats, 0)->fold_threshold : 0;
		seq_buf_printf(s, "\n  vm stats threshold: %d", threshold);
		seq_buf_printf(s, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu\n",
			       pgdat->kswapd_failures >= 16 ? 1U : 0U, z->start_pfn);
	}
}

void unusable_index_show(seq_buf* s)
{
	for_each_populated_zone(z) {
		seq_buf_printf(s, "Node %d, zone %8s ", 0, z->name);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			contig_page_info info;
			zone_free_census(z, o, &info);
			int idx = unusable_index(o, &info);
			seq_buf_printf(s, "%d.%03d ", idx / 1000, idx % 1000);
		}
		seq_buf_printf(s, "\n");
	}
}

void extfrag_index_show(seq_buf* s)
{
	for_each_populated_zone(z) {
		seq_buf_printf(s, "Node %d, zone %8s ", 0, z->name);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			int idx = frag_index(z, o);
			seq_buf_printf(s, "%2d.%03d ", idx / 1000, idx < 0 ? -idx % 1000 : idx % 1000);
		}
		seq_buf_printf(s, "\n");
	}
}

} // namespace tarvo
