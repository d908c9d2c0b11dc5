// The buddy allocator: free lists per zone, order and migrate type,
// splitting, merging, fallback between migrate types, and the request
// entry with its zonelist pass.
#include <tarvo/bug.h>
#include <tarvo/printk.h>

#include "internal.h"

namespace tarvo {

pglist_data contig_page_data;
unsigned long page_offset_base = PAGE_OFFSET;
mem_section** mem_section_roots;
bool page_group_by_mobility_disabled;
atomic_long_t totalram_pages_count;
unsigned long totalreserve_pages;
unsigned long max_low_pfn, min_low_pfn; // max_pfn: the architecture's
gfp_t allowed_gfp = GFP_BOOT_MASK;

const char* const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Movable", "Reclaimable", "HighAtomic" };
const char* const zone_names[MAX_NR_ZONES] = { "DMA", "DMA32", "Normal", "Movable" };

namespace {

// Where each type looks when its own lists are empty.
constexpr unsigned int fallbacks[MIGRATE_PCPTYPES][2] = {
	{ MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE },
	{ MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE },
	{ MIGRATE_UNMOVABLE, MIGRATE_MOVABLE },
};

// Two bits per combination of DMA, HIGHMEM, DMA32, MOVABLE.
constexpr unsigned long gfp_zone_table = 0x1320122;
// Combinations with a meaning: none, DMA, HIGHMEM, DMA32, MOVABLE and
// MOVABLE with one of the others.
constexpr unsigned int gfp_zone_valid = 0x1717;

// Pageblock nibble of a frame inside its section's usage record.
unsigned long* pageblock_word(const page* p, unsigned int* shift)
{
	unsigned long pfn = page_to_frame(p);
	mem_section* ms = section_of_frame(pfn);
	*shift = ((pfn >> pageblock_order) & 15) * 4;
	return &ms->usage_record->block_bits[(pfn >> 14) & 1];
}

void pageblock_bits_set(page* p, unsigned long value, unsigned long mask)
{
	unsigned int shift;
	unsigned long* word = pageblock_word(p, &shift);
	unsigned long old = READ_ONCE(*word);
	unsigned long want;
	do {
		want = (old & ~(mask << shift)) | (value << shift);
	} while (!__atomic_compare_exchange_n(word, &old, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

unsigned long pageblock_bits_get(const page* p)
{
	unsigned int shift;
	unsigned long* word = pageblock_word(p, &shift);
	return (READ_ONCE(*word) >> shift) & 15;
}

inline void set_buddy_order(page* p, unsigned int order)
{
	p->private_ = order;
	page_set_type(p, PGTY_buddy);
}

// Splits a block of order `high` taken for order `low`: the upper halves
// go back at the head of the `mt` lists.
void buddy_expand(zone* z, page* p, unsigned int low, unsigned int high, unsigned int mt);

inline bool page_is_buddy(const page* p, const page* buddy, unsigned int order)
{
	return PageBuddy(buddy) && buddy->private_ == order && page_zonenum(p) == page_zonenum(buddy);
}

void account_freepages(zone* z, long nr, unsigned int mt)
{
	__mod_zone_page_state(z, NR_FREE_PAGES, nr);
	if (mt == MIGRATE_HIGHATOMIC)
		z->free_highatomic += nr;
}

page* first_free(zone* z, unsigned int order, unsigned int mt)
{
	return list_first_entry_or_null(&z->order_area[order].type_lists[mt], page, lru);
}

// Whether the next-higher buddy of the block is free at the same order, so
// that a merge is likely soon.
bool buddy_merge_likely(unsigned long pfn, page* p, unsigned int order)
{
	if (order >= MAX_PAGE_ORDER - 1)
		return false;
	unsigned long higher_pfn = pfn & ~((2UL << order) - 1);
	unsigned long higher_buddy = higher_pfn ^ (2UL << order);
	page* hb = p + (higher_buddy - pfn);
	return page_is_buddy(p, hb, order + 1);
}

// Pages of the block's fallback type and whether it may be claimed whole.
int buddy_find_fallback(zone* z, unsigned int order, unsigned int mt, bool* can_claim)
{
	free_area* area = &z->order_area[order];
	if (!area->block_count)
		return -1;
	for (unsigned int f : fallbacks[mt]) {
		if (list_empty(&area->type_lists[f]))
			continue;
		*can_claim = order >= 5 || mt == MIGRATE_UNMOVABLE || mt == MIGRATE_RECLAIMABLE ||
			     page_group_by_mobility_disabled;
		return static_cast<int>(f);
	}
	return -1;
}

void boost_watermark(zone* z, unsigned int aflags)
{
	unsigned long managed = zone_managed_pages(z);
	if (!watermark_boost_factor || managed <= 4095)
		return;
	unsigned long factor = static_cast<unsigned long>(watermark_boost_factor);
	unsigned long limit = factor * (managed / 10000) + factor * (managed % 10000) / 10000;
	if (limit < pageblock_nr_pages)
		limit = pageblock_nr_pages;
	unsigned long boost = z->boost + pageblock_nr_pages;
	z->boost = boost < limit ? boost : limit;
	if (aflags & att_kswapd)
		__atomic_fetch_or(&z->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);
}

bool folio_is_movable_page(const page* p)
{
	const page* head = compound_head(p);
	return page_test_flag(head, PG_lru) || (p->mapping_word & mapping_tags) == movable_tag;
}

// Claims the pageblock holding block b (order o) for type mt, then takes a
// block of `order` from the claimed lists.
page* buddy_claim_block(zone* z, page* b, unsigned int o, unsigned int order, unsigned int mt, unsigned int block_type,
			unsigned int aflags)
{
	if (get_pageblock_migratetype(b) == MIGRATE_HIGHATOMIC)
		return nullptr;
	if (o >= pageblock_order) {
		del_page_from_free_list(b, z, o, block_type);
		change_pageblock_range(b, o, mt);
		buddy_expand(z, b, order, o, mt);
		return b;
	}
	boost_watermark(z, aflags);
	unsigned long pfn = page_to_frame(b);
	unsigned long start = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end = start + pageblock_nr_pages;
	if (!zone_spans_pfn(z, start) || !zone_spans_pfn(z, end - 1))
		return nullptr;
	page* sp = b - (pfn - start);
	unsigned long free_pages = 0, movable = 0;
	for (unsigned long f = start; f < end;) {
		page* p = sp + (f - start);
		if (PageBuddy(p)) {
			free_pages += 1UL << buddy_order(p);
			f += 1UL << buddy_order(p);
			continue;
		}
		if (folio_is_movable_page(p))
			movable++;
		f++;
	}
	unsigned long alike = 0;
	if (mt == MIGRATE_MOVABLE)
		alike = movable;
	else if (block_type == MIGRATE_MOVABLE)
		alike = pageblock_nr_pages - free_pages - movable;
	if (free_pages + alike >= pageblock_nr_pages / 2 || page_group_by_mobility_disabled) {
		bool ok;
		move_freepages_block(z, sp, mt, &ok);
		return rmqueue_smallest(z, order, mt);
	}
	return nullptr;
}

page* rmqueue_claim(zone* z, unsigned int order, unsigned int mt, unsigned int aflags)
{
	unsigned int min_order = (aflags & att_no_frag) && order < pageblock_order ? pageblock_order : order;
	for (int o = MAX_PAGE_ORDER; o >= static_cast<int>(min_order); o--) {
		bool can_claim = false;
		int f = buddy_find_fallback(z, o, mt, &can_claim);
		if (f < 0)
			continue;
		if (!can_claim)
			break;
		page* b = first_free(z, o, f);
		page* p = buddy_claim_block(z, b, o, order, mt, f, aflags);
		if (p)
			return p;
	}
	return nullptr;
}

page* rmqueue_steal(zone* z, unsigned int order, unsigned int mt)
{
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		bool can_claim;
		int f = buddy_find_fallback(z, o, mt, &can_claim);
		if (f < 0)
			continue;
		page* p = first_free(z, o, f);
		del_page_from_free_list(p, z, o, f);
		buddy_expand(z, p, order, o, f);
		return p;
	}
	return nullptr;
}

page* rmqueue_highatomic(zone* z, unsigned int order)
{
	return rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
}

} // namespace

unsigned int get_pageblock_migratetype(const page* p) { return pageblock_bits_get(p) & 7; }
void set_pageblock_migratetype(page* p, unsigned int type) { pageblock_bits_set(p, type, 7); }
bool get_pageblock_skip(const page* p) { return pageblock_bits_get(p) & 8; }
void set_pageblock_skip(page* p, bool skip) { pageblock_bits_set(p, skip ? 8 : 0, 8); }

unsigned int gfp_zone(gfp_t gfp)
{
	unsigned int bits = gfp & 0xf;
	// Contradictory zone bits would silently take the scarce DMA zone.
	MM_WARN_ONCE(!(gfp_zone_valid & (1U << bits)));
	return (gfp_zone_table >> (bits * 2)) & 3;
}

zoneref* first_zone_at_most(zoneref* z, unsigned int top)
{
	while (z->zone_ptr && static_cast<unsigned int>(z->zone_idx) > top)
		z++;
	return z;
}

void add_to_free_list(page* p, zone* z, unsigned int order, unsigned int mt, bool tail)
{
	free_area* area = &z->order_area[order];
	if (tail)
		list_add_tail(&p->lru, &area->type_lists[mt]);
	else
		list_add(&p->lru, &area->type_lists[mt]);
	area->block_count++;
	account_freepages(z, 1L << order, mt);
}

void del_page_from_free_list(page* p, zone* z, unsigned int order, unsigned int mt)
{
	page_clear_flag(p, PG_reported);
	list_del(&p->lru);
	page_clear_type(p);
	p->private_ = 0;
	z->order_area[order].block_count--;
	account_freepages(z, -(1L << order), mt);
}

void change_pageblock_range(page* p, unsigned int order, unsigned int mt)
{
	unsigned long blocks = order >= pageblock_order ? 1UL << (order - pageblock_order) : 1;
	for (unsigned long i = 0; i < blocks; i++)
		set_pageblock_migratetype(p + i * pageblock_nr_pages, mt);
}

// Moves every free block of the pageblock holding `p` to `new_mt` lists and
// retypes the pageblock. Fails (ok = false) when the pageblock is not wholly
// in the zone.
unsigned int move_freepages_block(zone* z, page* p, unsigned int new_mt, bool* ok)
{
	unsigned long pfn = page_to_frame(p);
	unsigned long start = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end = start + pageblock_nr_pages;
	*ok = zone_spans_pfn(z, start) && zone_spans_pfn(z, end - 1);
	if (!*ok)
		return 0;
	page* sp = p - (pfn - start);
	unsigned int old_mt = get_pageblock_migratetype(sp);
	unsigned int moved = 0;
	for (unsigned long f = start; f < end;) {
		page* q = sp + (f - start);
		if (!PageBuddy(q)) {
			f++;
			continue;
		}
		unsigned int order = buddy_order(q);
		del_page_from_free_list(q, z, order, old_mt);
		add_to_free_list(q, z, order, new_mt, true);
		set_buddy_order(q, order);
		f += 1UL << order;
		moved += 1U << order;
	}
	set_pageblock_migratetype(sp, new_mt);
	return moved;
}

namespace {

void buddy_expand(zone* z, page* p, unsigned int low, unsigned int high, unsigned int mt)
{
	unsigned long size = 1UL << high;
	while (high > low) {
		high--;
		size >>= 1;
		add_to_free_list(p + size, z, high, mt, false);
		set_buddy_order(p + size, high);
	}
}

} // namespace

page* rmqueue_smallest(zone* z, unsigned int order, unsigned int mt)
{
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		page* p = first_free(z, o, mt);
		if (!p)
			continue;
		del_page_from_free_list(p, z, o, mt);
		buddy_expand(z, p, order, o, mt);
		return p;
	}
	return nullptr;
}

page* rmqueue_type_search(zone* z, unsigned int order, unsigned int mt, unsigned int aflags, rmqueue_mode* mode)
{
	page* p;
	switch (*mode) {
	case rmqueue_mode::normal:
		p = rmqueue_smallest(z, order, mt);
		if (p)
			return p;
		[[fallthrough]];
	case rmqueue_mode::claim:
		p = rmqueue_claim(z, order, mt, aflags);
		if (p) {
			*mode = rmqueue_mode::normal;
			return p;
		}
		[[fallthrough]];
	case rmqueue_mode::steal:
		if (!(aflags & att_no_frag)) {
			p = rmqueue_steal(z, order, mt);
			if (p) {
				*mode = rmqueue_mode::steal;
				return p;
			}
		}
	}
	return nullptr;
}

// Buddy path of taking pages: a checked block, or NULL.
page* rmqueue_buddy(zone* z, unsigned int order, unsigned int aflags, unsigned int mt)
{
	for (;;) {
		page* p;
		{
			SpinIrqSaveGuard guard(z->lock);
			p = nullptr;
			if (aflags & att_highatomic)
				p = rmqueue_highatomic(z, order);
			if (!p) {
				rmqueue_mode mode = rmqueue_mode::normal;
				p = rmqueue_type_search(z, order, mt, aflags, &mode);
				if (!p && (aflags & (att_oom | att_no_block)))
					p = rmqueue_highatomic(z, order);
			}
		}
		if (!p)
			return nullptr;
		if (page_handout_check(p, order))
			return p;
	}
}

void buddy_free_one(page* p, unsigned long pfn, zone* z, unsigned int order, unsigned int mt, unsigned int fpi)
{
	while (order < MAX_PAGE_ORDER) {
		unsigned long buddy_pfn = pfn ^ (1UL << order);
		page* buddy = p + (buddy_pfn - pfn);
		if (!page_is_buddy(p, buddy, order))
			break;
		unsigned int buddy_mt = get_pageblock_migratetype(buddy);
		del_page_from_free_list(buddy, z, order, buddy_mt);
		if (buddy_mt != mt)
			set_pageblock_migratetype(buddy, mt);
		unsigned long combined = buddy_pfn & pfn;
		p = p + (combined - pfn);
		pfn = combined;
		order++;
	}
	bool tail = (fpi & fpi_to_tail) || buddy_merge_likely(pfn, p, order);
	add_to_free_list(p, z, order, mt, tail);
	set_buddy_order(p, order);
	if (!(fpi & fpi_skip_report))
		page_reporting_notify_free(order);
}

void buddy_free_block(zone* z, page* p, unsigned long pfn, unsigned int order, unsigned int fpi)
{
	{
		SpinIrqSaveGuard guard(z->lock);
		unsigned long end = pfn + (1UL << order);
		while (pfn < end) {
			unsigned int o = order > MAX_PAGE_ORDER ? MAX_PAGE_ORDER : order;
			buddy_free_one(p, pfn, z, o, get_pageblock_migratetype(p), fpi);
			p += 1UL << o;
			pfn += 1UL << o;
		}
	}
	count_vm_events(PGFREE, 1L << order);
}

void page_free_unref(page* p, unsigned int order)
{
	unsigned long pfn = page_to_frame(p);
	if (!page_free_prepare(p, order))
		return;
	zone* z = page_zone(p);
	if (order <= PCP_MAX_ORDER) {
		unsigned int mt = get_pageblock_migratetype(p);
		if (mt == MIGRATE_HIGHATOMIC)
			mt = MIGRATE_MOVABLE;
		if (pcp_free_page(z, p, pfn, order, mt))
			return;
	}
	buddy_free_block(z, p, pfn, order, 0);
}

bool is_free_buddy_page(const page* p)
{
	unsigned long pfn = page_to_frame(p);
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long head_pfn = pfn & ~((1UL << o) - 1);
		const page* head = p - (pfn - head_pfn);
		if (PageBuddy(head) && buddy_order(head) >= o)
			return true;
	}
	return false;
}

void count_zone_alloc(zone* z, unsigned int order)
{
	count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA + zone_idx(z)), 1L << order);
}

} // namespace tarvo
