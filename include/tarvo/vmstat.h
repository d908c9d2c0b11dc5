// Memory counters: zone and node page counts kept as per-CPU
// differentials folded past a threshold, and per-CPU event counts.
#pragma once

#include <tarvo/mmzone.h>

namespace tarvo {

// Events, in the order the statistics file prints them. The four
// zone-indexed events are addressed as event + zone index.
enum vm_event_item : unsigned int {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA, PGALLOC_DMA32, PGALLOC_NORMAL, PGALLOC_MOVABLE,
	ALLOCSTALL_DMA, ALLOCSTALL_DMA32, ALLOCSTALL_NORMAL, ALLOCSTALL_MOVABLE,
	PGSKIP_DMA, PGSKIP_DMA32, PGSKIP_NORMAL, PGSKIP_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE, PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREFILL, PGREUSE,
	PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSTEAL_KHUGEPAGED, PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE, PGSCAN_ANON, PGSCAN_FILE, PGSTEAL_ANON, PGSTEAL_FILE,
	PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL, KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN, PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL,
	PGMIGRATE_SUCCESS, PGMIGRATE_FAIL, THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL, COMPACTSUCCESS,
	KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
	UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED,
	BALLOON_INFLATE, BALLOON_DEFLATE, BALLOON_MIGRATE, SWAP_RA, SWAP_RA_HIT, SWPIN_ZERO, SWPOUT_ZERO,
	DIRECT_MAP_LEVEL2_SPLIT, DIRECT_MAP_LEVEL3_SPLIT,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 76);

extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t nr_memmap_pages, nr_memmap_boot_pages;

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};
extern vm_event_state __percpu* vm_event_states;

void count_vm_events(vm_event_item item, long delta);
inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }
void all_vm_events(unsigned long* out);

// Updates with interrupts already off.
void __mod_zone_page_state(zone* z, zone_stat_item item, long delta);
void __mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta);
void __inc_zone_page_state(page* p, zone_stat_item item);
void __dec_zone_page_state(page* p, zone_stat_item item);
void __inc_node_page_state(page* p, node_stat_item item);
void __dec_node_page_state(page* p, node_stat_item item);
// Interrupt-safe updates.
void mod_zone_page_state(zone* z, zone_stat_item item, long delta);
void mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta);
void inc_zone_page_state(page* p, zone_stat_item item);
void dec_zone_page_state(page* p, zone_stat_item item);
void inc_node_page_state(page* p, node_stat_item item);
void dec_node_page_state(page* p, node_stat_item item);

// Reads: negative values read as 0.
unsigned long zone_page_state(const zone* z, zone_stat_item item);
unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item);
unsigned long node_page_state(const pglist_data* pgdat, node_stat_item item);
unsigned long global_zone_page_state(zone_stat_item item);
unsigned long global_node_page_state(node_stat_item item);

void stat_thresholds_refresh();
// Per-CPU differential records of the zones and the node (NULL: updates go
// straight to the shared counters, as during start-up).
void vmstat_percpu_setup(zone* z);

// Names in "vmstat" file order: zone counters, node counters, the four
// computed values, events.
extern const char* const vmstat_text[];
constexpr unsigned int NR_VMSTAT_ITEMS = static_cast<unsigned int>(NR_VM_ZONE_STAT_ITEMS) +
					 static_cast<unsigned int>(NR_VM_NODE_STAT_ITEMS) + 4 + NR_VM_EVENT_ITEMS;

struct seq_buf;
// The statistics files' text.
void vmstat_show(seq_buf* s);
void buddyinfo_show(seq_buf* s);
void pagetypeinfo_show(seq_buf* s);
void zoneinfo_show(seq_buf* s);
void unusable_index_show(seq_buf* s);
void extfrag_index_show(seq_buf* s);
// Warns about negative global counters; the "stat_refresh" action.
void vmstat_refresh();
// Folds every differential of `cpu` into the shared counters; returns
// whether anything changed.
bool vmstat_fold_cpu(unsigned int cpu, bool decay_pagesets);
void vmstat_fold_dead_cpu(unsigned int cpu);

// Fragmentation figures.
struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};
void zone_free_census(zone* z, unsigned int order, contig_page_info* info);
int frag_index(zone* z, unsigned int order);
int frag_percent(zone* z, unsigned int order);

} // namespace tarvo
