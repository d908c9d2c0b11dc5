// Zones, the node record, migrate types and per-CPU page sets.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/list.h>
#include <tarvo/page.h>
#include <tarvo/percpu.h>
#include <tarvo/spinlock.h>

namespace tarvo {

enum zone_type : unsigned int {
	ZONE_DMA = 0, // below 16 MiB
	ZONE_DMA32 = 1, // below 4 GiB
	ZONE_NORMAL = 2,
	ZONE_MOVABLE = 3, // only when kernelcore/movablecore ask for it
	MAX_NR_ZONES = 4,
};

// Frame limits of the zones below Normal.
constexpr unsigned long MAX_DMA_PFN = 0x1000;
constexpr unsigned long MAX_DMA32_PFN = 0x100000;

enum migratetype : unsigned int {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_MOVABLE = 1,
	MIGRATE_RECLAIMABLE = 2,
	MIGRATE_PCPTYPES = 3, // types with per-CPU lists
	MIGRATE_HIGHATOMIC = 3,
	MIGRATE_TYPES = 4,
};

extern const char* const migratetype_names[MIGRATE_TYPES];
extern const char* const zone_names[MAX_NR_ZONES];

enum watermark_index : unsigned int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

// Zone counters, in the order the statistics file prints them.
enum zone_stat_item : unsigned int {
	NR_FREE_PAGES,
	NR_ZONE_INACTIVE_ANON,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_UNACCEPTED,
	NR_VM_ZONE_STAT_ITEMS,
};

// Node counters, in file order.
enum node_stat_item : unsigned int {
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B, // updated in bytes, stored in pages
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_ANON,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_ANON,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_ANON,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	NR_IOMMU_PAGES,
	NR_SWAPCACHE,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	NR_VM_NODE_STAT_ITEMS,
};

// Free lists of one order.
struct free_area {
	list_links type_lists[MIGRATE_TYPES];
	unsigned long block_count; // blocks on all four lists
};

// Per-CPU page set of one zone. The owner CPU only try-locks `lock`;
// remote drains lock it normally. Lock order: this lock, then zone lock.
constexpr unsigned int PCP_MAX_ORDER = 3;
constexpr unsigned int NR_PCP_LISTS = (PCP_MAX_ORDER + 1) * MIGRATE_PCPTYPES;
constexpr u8 PCPF_PREV_FREE_HIGH_ORDER = 1 << 0; // last_free_high_order
constexpr u8 PCPF_FREE_HIGH_BATCH = 1 << 1; // batch_free_high

struct per_cpu_pages {
	spinlock_t lock;
	int count; // pages on all lists
	int high;
	int high_floor;
	int high_ceiling;
	int batch;
	u8 flags;
	u8 refill_shift; // 0-5
	short recent_frees;
	list_links lists[NR_PCP_LISTS]; // index order * 3 + type
};

// Per-CPU differentials of the zone counters.
struct per_cpu_zonestat {
	s8 diff[NR_VM_ZONE_STAT_ITEMS];
	s8 fold_threshold;
};

struct per_cpu_nodestat {
	s8 fold_threshold;
	s8 diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

// Zone flag bits (atomic bit operations).
constexpr unsigned int ZONE_BOOSTED_WATERMARK = 0;
constexpr unsigned int ZONE_RECLAIM_ACTIVE = 1;
constexpr unsigned int ZONE_BELOW_HIGH = 2;

struct zone {
	unsigned long watermark[NR_WMARK]; // written under lock, read locklessly
	unsigned long boost;
	unsigned long reserved_highatomic; // lock
	long free_highatomic; // lock
	long lowmem_reserve[MAX_NR_ZONES];
	pglist_data* owner_node;
	per_cpu_pages __percpu* pageset;
	per_cpu_zonestat __percpu* cpu_stats;
	int cpu_high_min, cpu_high_max, cpu_batch; // high-and-batch mutex
	unsigned long start_pfn;
	atomic_long_t managed;
	unsigned long spanned;
	unsigned long present;
	const char* name;
	free_area order_area[NR_PAGE_ORDERS]; // lock
	list_links unaccepted_blocks; // lock
	unsigned long flags;
	spinlock_t lock; // taken with interrupts off
	bool contiguous;
	unsigned long drift_mark;
	atomic_long_t stat_counts[NR_VM_ZONE_STAT_ITEMS];
};

inline unsigned long zone_managed_pages(const zone* z) { return static_cast<unsigned long>(atomic_read(&z->managed)); }
inline bool populated_zone(const zone* z) { return z->present != 0; }
inline bool managed_zone(const zone* z) { return zone_managed_pages(z) != 0; }
inline unsigned long zone_end_pfn(const zone* z) { return z->start_pfn + z->spanned; }
inline bool zone_spans_pfn(const zone* z, unsigned long pfn) { return pfn >= z->start_pfn && pfn < zone_end_pfn(z); }
inline unsigned long wmark_pages(const zone* z, watermark_index i) { return z->watermark[i] + z->boost; }
inline unsigned long min_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_MIN); }
inline unsigned long low_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_LOW); }
inline unsigned long high_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_HIGH); }

struct zoneref {
	zone* zone_ptr;
	int zone_idx;
};

struct zonelist {
	zoneref zonerefs[MAX_NR_ZONES + 1]; // highest zone first, null-terminated
};

struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zonelist node_zonelist;
	int nr_zones;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	unsigned long totalreserve_pages;
	int kswapd_failures;
	per_cpu_nodestat __percpu* per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};

extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&::tarvo::contig_page_data)

inline pglist_data* page_pgdat(const page*) { return &contig_page_data; }
inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
inline int zone_idx(const zone* z) { return static_cast<int>(z - z->owner_node->node_zones); }

#define for_each_zone(z) \
	for (::tarvo::zone* z = ::tarvo::contig_page_data.node_zones; \
	     z < ::tarvo::contig_page_data.node_zones + ::tarvo::MAX_NR_ZONES; z++)
#define for_each_populated_zone(z) for_each_zone(z) if (!::tarvo::populated_zone(z)) {} else

// Pageblock migrate type (bits 0-2 of the pageblock's nibble) and the
// compaction skip hint (bit 3).
unsigned int get_pageblock_migratetype(const page* p);
void set_pageblock_migratetype(page* p, unsigned int type);
bool get_pageblock_skip(const page* p);
void set_pageblock_skip(page* p, bool skip);

// Whether mobility grouping is on (off for very small memory).
extern bool page_group_by_mobility_disabled;

// Totals of the running system.
extern atomic_long_t totalram_pages_count;
inline unsigned long totalram_pages() { return static_cast<unsigned long>(atomic_read(&totalram_pages_count)); }
extern unsigned long totalreserve_pages;
extern unsigned long max_low_pfn, max_pfn, min_low_pfn;

} // namespace tarvo
