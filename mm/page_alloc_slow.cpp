// The allocation slow path (reserves, per-CPU drains, HighAtomic give-back)
// and the failure report with its memory summary.
//
// Reclaim, compaction and the out-of-memory killer do not exist yet: a
// request that would need them fails after the reserve passes, through
// the same failure report.
#include <asm/dumpstack.h>
#include <asm/stacktrace.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sprintf.h>

#include "internal.h"

namespace tarvo {

namespace {

rate_limit_state nopage_rs = RATELIMIT_STATE_INIT(10 * HZ, 1);

unsigned int slow_attempt_flags(gfp_t gfp, unsigned int order)
{
	unsigned int aflags = att_min | att_cpuset | (gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));
	if (!(gfp & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp & __GFP_NOMEMALLOC)) {
			aflags |= att_no_block;
			if (order > 0 && (gfp & __GFP_HIGH))
				aflags |= att_highatomic;
		}
		if (aflags & att_reserve)
			aflags &= ~att_cpuset;
	}
	return aflags;
}

// Reserve entitlement of the request (no task records yet: only the
// request flags decide).
unsigned int reserve_entitlement(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return att_no_wmarks;
	return 0;
}

unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

} // namespace

unsigned int alloc_slow_flags_for_test(gfp_t gfp, unsigned int order) { return slow_attempt_flags(gfp, order); }

page* alloc_slow(gfp_t gfp, unsigned int order, alloc_request* ar)
{
	if (gfp & __GFP_NOFAIL) {
		MM_WARN_ONCE(order > 1);
		MM_WARN_ONCE(!(gfp & __GFP_DIRECT_RECLAIM));
	}
	unsigned int aflags = slow_attempt_flags(gfp, order);
	ar->first_eligible = first_zone_at_most(ar->zlist->zonerefs, ar->top_zone);
	page* p = nullptr;
	if (!ar->first_eligible->zone_ptr)
		goto fail;
	p = zonelist_get_page(gfp, order, aflags, ar);
	if (p)
		return p;
	{
		unsigned int reserve = reserve_entitlement(gfp);
		if (reserve)
			aflags = reserve | (aflags & att_kswapd);
		if (reserve || !(aflags & att_cpuset))
			ar->first_eligible = first_zone_at_most(ar->zlist->zonerefs, ar->top_zone);
		p = zonelist_get_page(gfp, order, aflags, ar);
		if (p)
			return p;
	}
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		goto fail;
	// What the direct-reclaim step does once reclaim made progress: give
	// back HighAtomic blocks and empty the per-CPU lists, then retry.
	highatomic_release_blocks(ar, false);
	pcp_drain_all(nullptr, false);
	p = zonelist_get_page(gfp, order, aflags, ar);
	if (p)
		return p;
	if (highatomic_release_blocks(ar, true)) {
		p = zonelist_get_page(gfp, order, aflags, ar);
		if (p)
			return p;
	}
	if ((gfp & (__GFP_NOFAIL | __GFP_DIRECT_RECLAIM)) == (__GFP_NOFAIL | __GFP_DIRECT_RECLAIM)) {
		p = zonelist_get_page(gfp, order, att_reserve | att_cpuset, ar);
		if (!p)
			p = zonelist_get_page(gfp, order, att_reserve, ar);
		if (p)
			return p;
		// Nothing could ever free memory here: failing beats looping forever.
	}
fail:
	warn_alloc(gfp, ar->nodemask, "page allocation failure: order:%u", order);
	return nullptr;
}

void warn_alloc(gfp_t gfp, nodemask_t*, const char* fmt, ...)
{
	if (gfp & __GFP_NOWARN)
		return;
	if ((gfp & GFP_DMA) && !zone_managed_pages(&contig_page_data.node_zones[ZONE_DMA]))
		return;
	if (!__ratelimit(&nopage_rs))
		return;
	va_list args;
	va_start(args, fmt);
	char msg[128];
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	pr_warn("%s: %s, mode:%#x(%pGg), nodemask=(null)\n", task_comm(nullptr), msg, gfp, &gfp);
	dump_stack();
	mem_info_report(true, static_cast<int>(gfp_zone(gfp)));
}

void mem_info_report(bool, int top_zone)
{
	pglist_data* pgdat = &contig_page_data;
	unsigned long free_pcp = 0;
	for_each_populated_zone(z)
		if (zone_idx(z) <= top_zone)
			free_pcp += zone_pcp_free_pages(z);
	auto g = [](node_stat_item i) { return global_node_page_state(i); };
	pr_info("Mem-Info:\n");
	pr_info("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
		"isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu\n slab_reclaimable:%lu "
		"slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu\n sec_pagetables:%lu bounce:%lu\n "
		"kernel_misc_reclaimable:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
		g(NR_ACTIVE_ANON), g(NR_INACTIVE_ANON), g(NR_ISOLATED_ANON), g(NR_ACTIVE_FILE), g(NR_INACTIVE_FILE),
		g(NR_ISOLATED_FILE), g(NR_UNEVICTABLE), g(NR_FILE_DIRTY), g(NR_WRITEBACK), g(NR_SLAB_RECLAIMABLE_B),
		g(NR_SLAB_UNRECLAIMABLE_B), g(NR_FILE_MAPPED), g(NR_SHMEM), g(NR_PAGETABLE), g(NR_SECONDARY_PAGETABLE),
		global_zone_page_state(NR_BOUNCE), g(NR_KERNEL_MISC_RECLAIMABLE), global_zone_page_state(NR_FREE_PAGES),
		free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));
	auto n = [pgdat](node_stat_item i) { return kb(node_page_state(pgdat, i)); };
	pr_info("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		"unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
		"writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB "
		"sec_pagetables:%lukB all_unreclaimable? %s\n",
		0, n(NR_ACTIVE_ANON), n(NR_INACTIVE_ANON), n(NR_ACTIVE_FILE), n(NR_INACTIVE_FILE), n(NR_UNEVICTABLE),
		n(NR_ISOLATED_ANON), n(NR_ISOLATED_FILE), n(NR_FILE_MAPPED), n(NR_FILE_DIRTY), n(NR_WRITEBACK),
		n(NR_SHMEM), n(NR_WRITEBACK_TEMP), node_page_state(pgdat, NR_KERNEL_STACK_KB), n(NR_PAGETABLE),
		n(NR_SECONDARY_PAGETABLE), pgdat->kswapd_failures >= 16 ? "yes" : "no");
	for_each_populated_zone(z) {
		if (zone_idx(z) > top_zone)
			continue;
		unsigned long pcp = zone_pcp_free_pages(z);
		unsigned long local = 0;
		if (z->pageset)
			local = static_cast<unsigned long>(per_cpu_ptr(z->pageset, smp_processor_id())->count);
		auto zs = [z](zone_stat_item i) { return kb(zone_page_state(z, i)); };
		pr_cont("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
			"active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
			"writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB "
			"local_pcp:%ukB free_cma:%lukB\n",
			z->name, zs(NR_FREE_PAGES), kb(z->boost), kb(min_wmark_pages(z)), kb(low_wmark_pages(z)),
			kb(high_wmark_pages(z)), kb(z->reserved_highatomic), zs(NR_ZONE_ACTIVE_ANON),
			zs(NR_ZONE_INACTIVE_ANON), zs(NR_ZONE_ACTIVE_FILE), zs(NR_ZONE_INACTIVE_FILE),
			zs(NR_ZONE_UNEVICTABLE), zs(NR_ZONE_WRITE_PENDING), kb(z->present), kb(zone_managed_pages(z)),
			zs(NR_MLOCK), zs(NR_BOUNCE), kb(pcp), static_cast<unsigned int>(kb(local)), zs(NR_FREE_CMA_PAGES));
		pr_info("lowmem_reserve[]:");
		for (unsigned int i = 0; i < MAX_NR_ZONES; i++)
			pr_cont(" %ld", z->lowmem_reserve[i]);
		pr_cont("\n");
	}
	for_each_populated_zone(z) {
		if (zone_idx(z) > top_zone)
			continue;
		unsigned long nr[NR_PAGE_ORDERS];
		unsigned char types[NR_PAGE_ORDERS];
		unsigned long total = 0;
		{
			SpinIrqSaveGuard guard(z->lock);
			for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
				nr[o] = z->order_area[o].block_count;
				total += nr[o] << o;
				types[o] = 0;
				for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++)
					if (!list_empty(&z->order_area[o].type_lists[mt]))
						types[o] |= 1 << mt;
			}
		}
		pr_info("%s: ", z->name);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			pr_cont("%lu*%lukB ", nr[o], kb(1UL << o));
			if (!nr[o])
				continue;
			char letters[MIGRATE_TYPES + 1];
			unsigned int k = 0;
			for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++)
				if (types[o] & (1 << mt))
					letters[k++] = "UMEH"[mt];
			letters[k] = 0;
			pr_cont("(%s) ", letters);
		}
		pr_cont("= %lukB\n", kb(total));
	}
	pr_info("%ld total pagecache pages\n", static_cast<long>(global_node_page_state(NR_FILE_PAGES)));
	unsigned long present = 0, managed = 0;
	for_each_populated_zone(z) {
		present += z->present;
		managed += zone_managed_pages(z);
	}
	pr_info("%lu pages RAM\n", present);
	pr_info("%lu pages HighMem/MovableOnly\n", 0UL);
	pr_info("%lu pages reserved\n", present - managed);
}

} // namespace tarvo
