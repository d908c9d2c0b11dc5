// Entry points around the buddy allocator: direct-mapping addresses,
// exact sizes, bulk single pages, boot memory given back, isolation of
// free blocks.
#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	page* p = alloc_pages_noprof(gfp & ~__GFP_HIGHMEM, order);
	return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page_noprof(gfp_t gfp) { return get_free_pages_noprof(gfp | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page(addr), order);
}

namespace {

unsigned int order_for_size(size_t size)
{
	unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned int order = 0;
	while ((1UL << order) < pages)
		order++;
	return order;
}

} // namespace

void* alloc_pages_exact_noprof(size_t size, gfp_t gfp)
{
	if (MM_WARN_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	unsigned int order = order_for_size(size);
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	page* p = alloc_pages_noprof(gfp, order);
	if (!p)
		return nullptr;
	split_page(p, order);
	unsigned long used = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	for (unsigned long i = used; i < (1UL << order); i++) {
		page* q = p + i;
		if (page_ref_release(q) && page_free_prepare(q, 0))
			buddy_free_block(page_zone(q), q, page_to_frame(q), 0, fpi_to_tail);
	}
	return page_address(p);
}

void free_pages_exact(void* addr, size_t size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long end = a + ((size + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1));
	for (; a < end; a += PAGE_SIZE)
		free_page(a);
}

unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int nid, nodemask_t* nodemask, unsigned long nr_pages,
				      list_links* list, page** array)
{
	unsigned long nr_populated = 0;
	while (array && nr_populated < nr_pages && array[nr_populated])
		nr_populated++;
	if (!nr_pages || nr_populated >= nr_pages)
		return nr_populated;
	if (nr_pages - nr_populated > 1) {
		gfp_t g = gfp & allowed_gfp;
		alloc_request ar;
		prepare_alloc_request(g, 0, &ar);
		unsigned int aflags = att_low;
		if (ar.first_eligible->zone_ptr && ar.first_eligible->zone_idx == ZONE_NORMAL)
			aflags |= att_no_frag;
		zone* target = nullptr;
		for_each_zoneref_from(zr, ar.first_eligible, ar.top_zone) {
			zone* z = zr->zone_ptr;
			if (zone_wmark_ok_plain(z, 0, low_wmark_pages(z) + nr_pages, ar.top_zone, aflags)) {
				target = z;
				break;
			}
		}
		if (target && target->pageset) {
			unsigned long got = 0;
			while (nr_populated < nr_pages) {
				if (array && array[nr_populated]) {
					nr_populated++;
					continue;
				}
				page* p = pcp_take_page(target, 0, ar.mobility, aflags);
				if (!p)
					break;
				page_prep_new(p, 0, g, 0);
				got++;
				if (list)
					list_add(&p->lru, list);
				else
					array[nr_populated] = p;
				nr_populated++;
			}
			if (got) {
				count_zone_alloc(target, 0);
				if (got > 1)
					count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA + zone_idx(target)),
							static_cast<long>(got - 1));
				return nr_populated;
			}
		}
	}
	page* p = __alloc_pages_noprof(gfp, 0, nid, nodemask);
	if (p) {
		if (list)
			list_add(&p->lru, list);
		else
			array[nr_populated] = p;
		nr_populated++;
	}
	return nr_populated;
}

void adjust_managed_page_count(page* p, long count)
{
	atomic_add(count, &page_zone(p)->managed);
	atomic_add(count, &totalram_pages_count);
}

void free_reserved_page(page* p)
{
	page_clear_flag(p, PG_reserved);
	page_set_refcounted(p);
	__free_pages(p, 0);
	adjust_managed_page_count(p, 1);
}

unsigned long reserved_range_free(void* start, void* end, int poison, const char* name)
{
	unsigned long s = (reinterpret_cast<unsigned long>(start) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1UL);
	unsigned long e = reinterpret_cast<unsigned long>(end) & ~(PAGE_SIZE - 1UL);
	unsigned long pages = 0;
	for (unsigned long a = s; a < e; a += PAGE_SIZE, pages++) {
		if (poison >= 0 && poison <= 255)
			memset(reinterpret_cast<void*>(a), poison, PAGE_SIZE);
		free_reserved_page(virt_to_page(a));
	}
	if (pages && name)
		pr_info("Freeing %s memory: %ldK\n", name, static_cast<long>(pages << (PAGE_SHIFT - 10)));
	return pages;
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	page* first = frame_to_page(pfn);
	if (PageHead(first) || PageTail(first)) {
		folio* f = page_folio(first);
		if (nr_pages == folio_nr_pages(f))
			folio_put(f);
		else
			WARN(true, "PFN %lu: nr_pages %lu != expected %d\n", pfn, nr_pages,
			     static_cast<int>(folio_nr_pages(f)));
		return;
	}
	unsigned long busy = 0;
	for (unsigned long i = 0; i < nr_pages; i++) {
		page* p = frame_to_page(pfn + i);
		if (page_ref_count(p) != 1)
			busy++;
		__free_page(p);
	}
	WARN(busy != 0, "%lu pages are still in use!\n", busy);
}

unsigned int free_block_isolate(page* p, unsigned int order)
{
	zone* z = page_zone(p);
	unsigned int mt = get_pageblock_migratetype(p);
	unsigned long mark = z->watermark[WMARK_MIN] + (1UL << order);
	if (!zone_wmark_ok_plain(z, 0, mark, 0, att_cma))
		return 0;
	del_page_from_free_list(p, z, order, mt);
	if (order >= pageblock_order - 1) {
		for (page* b = p; b < p + (1UL << order); b += pageblock_nr_pages) {
			unsigned int bt = get_pageblock_migratetype(b);
			if (bt < MIGRATE_PCPTYPES)
				set_pageblock_migratetype(b, MIGRATE_MOVABLE);
		}
	}
	return 1U << order;
}

void isolated_block_putback(page* p, unsigned int order, unsigned int mt)
{
	buddy_free_one(p, page_to_frame(p), page_zone(p), order, mt, fpi_skip_report | fpi_to_tail);
}

// No free-page reporting device exists yet.
void page_reporting_notify_free(unsigned int) {}

} // namespace tarvo
