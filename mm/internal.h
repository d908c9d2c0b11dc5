// Declarations shared by the page allocator's files only.
#pragma once

#include <tarvo/bug.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/vmstat.h>

namespace tarvo {

// A warning printed the first time only; the action goes on regardless.
#define MM_WARN_ONCE(condition)                          \
	({                                               \
		static bool __mm_warned;                 \
		bool __c = !!(condition);                \
		if (__c && !__mm_warned) {               \
			__mm_warned = true;              \
			WARN_ON(true);                   \
		}                                        \
		__c;                                     \
	})

// Allocation-attempt flags (distinct from the request flags).
enum : unsigned int {
	att_min = 0,
	att_low = 1,
	att_high = 2,
	att_wmark_mask = 3,
	att_no_wmarks = 0x4,
	att_oom = 0x8,
	att_no_block = 0x10,
	att_reserve = 0x20,
	att_cpuset = 0x40,
	att_cma = 0x80,
	att_no_frag = 0x100,
	att_highatomic = 0x200,
	att_kswapd = 0x800,
	att_reserves = att_oom | att_no_block | att_reserve | att_highatomic,
};
static_assert(att_reserve == __GFP_HIGH && att_kswapd == __GFP_KSWAPD_RECLAIM);
static_assert(att_reserves == 0x238);

// Free flags.
enum : unsigned int {
	fpi_skip_report = 1 << 0,
	fpi_to_tail = 1 << 1,
};

// Context of one request.
struct alloc_request {
	zonelist* zlist;
	nodemask_t* nodemask;
	zoneref* first_eligible;
	unsigned int mobility;
	unsigned int top_zone;
	bool spread_dirty;
};

// The zone (0-3) a request may use at most, from its low four bits.
unsigned int gfp_zone(gfp_t gfp);
inline unsigned int gfp_migratetype(gfp_t gfp)
{
	return page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : (gfp >> 3) & 3;
}

// First zonelist position whose zone index is at most `top`.
zoneref* first_zone_at_most(zoneref* z, unsigned int top);
#define for_each_zoneref_from(zr, start, top) \
	for (::tarvo::zoneref* zr = ::tarvo::first_zone_at_most(start, top); zr->zone_ptr; \
	     zr = ::tarvo::first_zone_at_most(zr + 1, top))

// Descriptor checks and preparation.
extern bool page_checking;
extern bool init_on_alloc, init_on_free;
[[nodiscard]] bool page_free_prepare(page* p, unsigned int order);
// False when a page of the block is corrupt (it was reported; drop the block).
[[nodiscard]] bool page_handout_check(page* p, unsigned int order);
void page_prep_new(page* p, unsigned int order, gfp_t gfp, unsigned int aflags);
void bad_page_reset_for_test();

// Buddy lists; the zone lock is held by the caller unless noted.
inline unsigned long buddy_order(const page* p) { return p->private_; }
void buddy_free_one(page* p, unsigned long pfn, zone* z, unsigned int order, unsigned int mt, unsigned int fpi);
void buddy_free_block(zone* z, page* p, unsigned long pfn, unsigned int order, unsigned int fpi); // locks
void del_page_from_free_list(page* p, zone* z, unsigned int order, unsigned int mt);
void add_to_free_list(page* p, zone* z, unsigned int order, unsigned int mt, bool tail);
unsigned int move_freepages_block(zone* z, page* p, unsigned int new_mt, bool* ok);
void change_pageblock_range(page* p, unsigned int order, unsigned int mt);
page* rmqueue_smallest(zone* z, unsigned int order, unsigned int mt);
enum class rmqueue_mode { normal, claim, steal };
page* rmqueue_type_search(zone* z, unsigned int order, unsigned int mt, unsigned int aflags, rmqueue_mode* mode);
page* rmqueue_buddy(zone* z, unsigned int order, unsigned int aflags, unsigned int mt);

// Watermarks.
bool zone_wmark_ok(zone* z, unsigned int order, unsigned long mark, int top, unsigned int aflags, long free);
bool zone_wmark_ok_plain(zone* z, unsigned int order, unsigned long mark, int top, unsigned int aflags);
bool zone_wmark_ok_safe(zone* z, unsigned int order, unsigned long mark, int top);
void highatomic_reserve_block(page* p, unsigned int order, zone* z);
bool highatomic_release_blocks(const alloc_request* ar, bool force);
void zone_pcp_limits_update(zone* z, unsigned int cpus);
// Every populated zone's, for `cpus` CPUs.
void pcp_limits_all_update(unsigned int cpus);
void zone_wmarks_compute();
void lowmem_reserve_compute();
void min_free_kbytes_default();
extern int min_free_kbytes, min_free_kbytes_set, watermark_boost_factor, watermark_scale_factor;
extern int percpu_pagelist_high_fraction;
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
// Setting writes: the value is checked (-22 when out of range, nothing
// changed), stored and the derived limits recomputed.
int min_free_kbytes_write(int value);
int watermark_scale_factor_write(int value);
int percpu_pagelist_high_fraction_write(int value);
int pcp_batch_for_zone(const zone* z);
int pcp_high_for_zone(const zone* z, int fraction, unsigned int cpus, int batch);

// Zonelist pass and slow path.
page* zonelist_get_page(gfp_t gfp, unsigned int order, unsigned int aflags, const alloc_request* ar);
page* alloc_slow(gfp_t gfp, unsigned int order, alloc_request* ar);
bool prepare_alloc_request(gfp_t gfp, unsigned int order, alloc_request* ar);
void warn_alloc(gfp_t gfp, nodemask_t* nodemask, const char* fmt, ...) __printf(3, 4);
void mem_info_report(bool filter, int top_zone);

// Per-CPU lists.
page* pcp_take_page(zone* z, unsigned int order, unsigned int mt, unsigned int aflags);
bool pcp_free_page(zone* z, page* p, unsigned long pfn, unsigned int order, unsigned int mt);
void pcp_drain_zone(unsigned int cpu, zone* z);
void pcp_drain_cpu(unsigned int cpu);
// Hot-plug "mm/page_alloc:pcp": limits counting a CPU coming up; a dead
// CPU's batches, pages and statistics drained, limits without it.
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
bool pcp_decay_high(zone* z, per_cpu_pages* pcp);
void pcp_init(per_cpu_pages* pcp);
void page_free_unref(page* p, unsigned int order);
inline unsigned int order_to_pindex(unsigned int mt, unsigned int order) { return order * MIGRATE_PCPTYPES + mt; }
unsigned long zone_pcp_free_pages(const zone* z);

// Counting allocation events for a zone.
void count_zone_alloc(zone* z, unsigned int order);

// Boot memory release into the zones.
void boot_block_release(page* p, unsigned long pfn, unsigned int order);
extern unsigned long boot_free_frames, boot_all_frames;
void memmap_init_range(unsigned long start_pfn, unsigned long end_pfn, unsigned int zone_idx);
void reserve_frames_descriptors(phys_addr_t start, phys_addr_t end);

// Free page reporting hook: a block of at least the reporting order freed.
void page_reporting_notify_free(unsigned int order);

// Test hooks: every global of the allocator back to its start-up state.
void mm_reset_for_test();
void vmstat_reset_for_test();

// Set when free boot memory went to the page allocator: memblock stops
// allocating and grows its arrays from pages.
extern bool memblock_handed_over;

// Boot flags of the allocator: true until the memory core step ends.
extern bool system_booting;

} // namespace tarvo
