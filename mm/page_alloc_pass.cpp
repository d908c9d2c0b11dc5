// Request entry, watermark tests and the pass over the zonelist.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/printk.h>

#include "internal.h"

namespace tarvo {

namespace {

long highatomic_unusable(const zone* z, long free, unsigned int aflags)
{
	if (aflags & att_reserves)
		return 0;
	long ha = z->free_highatomic;
	return free < ha ? free : ha;
}

bool zone_wmark_fast(zone* z, unsigned int order, unsigned long mark, int top, unsigned int aflags)
{
	long free = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (order == 0) {
		long fast_free = free - highatomic_unusable(z, free, aflags);
		if (fast_free > static_cast<long>(mark) + z->lowmem_reserve[top])
			return true;
	}
	if (zone_wmark_ok(z, order, mark, top, aflags, free))
		return true;
	if (order == 0 && (aflags & att_reserve) && (aflags & att_wmark_mask) == att_min && z->boost)
		return zone_wmark_ok(z, order, z->watermark[WMARK_MIN], top, aflags, free);
	return false;
}

// Takes a block from one zone: per-CPU lists first for small orders.
page* zone_take_pages(zone* z, unsigned int order, unsigned int aflags, unsigned int mt)
{
	page* p = nullptr;
	if (order <= PCP_MAX_ORDER)
		p = pcp_take_page(z, order, mt, aflags);
	if (!p)
		p = rmqueue_buddy(z, order, aflags, mt);
	if (!p)
		return nullptr;
	count_zone_alloc(z, order);
	if ((aflags & att_kswapd) && (READ_ONCE(z->flags) & (1UL << ZONE_BOOSTED_WATERMARK)))
		// No kswapd exists yet to wake; the boost is cleared all the same so
		// that it does not linger once one does.
		__atomic_fetch_and(&z->flags, ~(1UL << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
	return p;
}

} // namespace

bool zone_wmark_ok(zone* z, unsigned int order, unsigned long mark, int top, unsigned int aflags, long free)
{
	long min = static_cast<long>(mark);
	free -= (1L << order) - 1;
	if (aflags & att_reserves) {
		if (aflags & att_reserve) {
			min -= min / 2;
			if (aflags & att_no_block)
				min -= min / 4;
		}
		if (aflags & att_oom)
			min -= min / 2;
	} else {
		free -= z->free_highatomic;
	}
	if (free <= min + z->lowmem_reserve[top])
		return false;
	if (!order)
		return true;
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		free_area* area = &z->order_area[o];
		if (!area->block_count)
			continue;
		for (unsigned int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->type_lists[mt]))
				return true;
		if ((aflags & (att_highatomic | att_oom)) && !list_empty(&area->type_lists[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_wmark_ok_plain(zone* z, unsigned int order, unsigned long mark, int top, unsigned int aflags)
{
	return zone_wmark_ok(z, order, mark, top, aflags, static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_wmark_ok_safe(zone* z, unsigned int order, unsigned long mark, int top)
{
	long free = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (z->drift_mark && free < static_cast<long>(z->drift_mark))
		free = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
	return zone_wmark_ok(z, order, mark, top, 0, free);
}

page* zonelist_get_page(gfp_t gfp, unsigned int order, unsigned int aflags, const alloc_request* ar)
{
	for (;;) {
		bool no_frag = aflags & att_no_frag;
		for_each_zoneref_from(zr, ar->first_eligible, ar->top_zone) {
			zone* z = zr->zone_ptr;
			bool take = false;
			if (!(READ_ONCE(z->flags) & (1UL << ZONE_BELOW_HIGH))) {
				if (zone_wmark_fast(z, order, high_wmark_pages(z), ar->top_zone, aflags))
					take = true;
				else
					__atomic_fetch_or(&z->flags, 1UL << ZONE_BELOW_HIGH, __ATOMIC_RELAXED);
			}
			if (!take) {
				unsigned long mark = wmark_pages(z, static_cast<watermark_index>(aflags & att_wmark_mask));
				take = zone_wmark_fast(z, order, mark, ar->top_zone, aflags) || (aflags & att_no_wmarks);
			}
			if (!take)
				continue;
			page* p = zone_take_pages(z, order, aflags, ar->mobility);
			if (!p)
				continue;
			page_prep_new(p, order, gfp, aflags);
			if (aflags & att_highatomic)
				highatomic_reserve_block(p, order, z);
			return p;
		}
		if (!no_frag)
			return nullptr;
		aflags &= ~att_no_frag;
	}
}

bool prepare_alloc_request(gfp_t gfp, unsigned int, alloc_request* ar)
{
	ar->top_zone = gfp_zone(gfp);
	ar->zlist = &contig_page_data.node_zonelist;
	ar->nodemask = nullptr;
	ar->mobility = gfp_migratetype(gfp);
	ar->spread_dirty = gfp & __GFP_WRITE;
	ar->first_eligible = first_zone_at_most(ar->zlist->zonerefs, ar->top_zone);
	return true;
}

page* __alloc_pages_noprof(gfp_t gfp, unsigned int order, int nid, nodemask_t*)
{
	if (order > MAX_PAGE_ORDER) {
		MM_WARN_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	gfp &= allowed_gfp;
	if ((gfp & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) && nid > 0) {
		pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
		dump_stack();
	}
	alloc_request ar;
	prepare_alloc_request(gfp, order, &ar);
	unsigned int aflags = att_low | (gfp & att_kswapd);
	if (ar.first_eligible->zone_ptr && ar.first_eligible->zone_idx == ZONE_NORMAL)
		aflags |= att_no_frag;
	page* p = ar.first_eligible->zone_ptr ? zonelist_get_page(gfp, order, aflags, &ar) : nullptr;
	if (p)
		return p;
	ar.spread_dirty = false;
	return alloc_slow(gfp, order, &ar);
}

folio* __folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, nodemask_t* nodemask)
{
	return reinterpret_cast<folio*>(__alloc_pages_noprof(gfp | __GFP_COMP, order, nid, nodemask));
}

} // namespace tarvo
