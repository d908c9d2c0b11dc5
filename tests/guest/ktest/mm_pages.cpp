// The page allocator on the running kernel: every order is allocated,
// written through the direct mapping and freed, and the free count comes
// back.
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/string.h>
#include <tarvo/vmstat.h>

#include "ktest.h"

namespace {

using namespace tarvo;

unsigned long free_now()
{
	pcp_drain_all(nullptr, true);
	unsigned long n = 0;
	for_each_populated_zone(z)
		n += zone_page_state_snapshot(z, NR_FREE_PAGES);
	return n;
}

} // namespace

KTEST(mm_pages)
{
	unsigned long before = free_now();
	page* blocks[NR_PAGE_ORDERS] = {};
	for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++) {
		blocks[order] = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		KEXPECT(blocks[order] != nullptr);
		if (!blocks[order])
			continue;
		KEXPECT((page_to_frame(blocks[order]) & ((1UL << order) - 1)) == 0);
		auto* bytes = static_cast<unsigned char*>(page_address(blocks[order]));
		unsigned long size = PAGE_SIZE << order;
		KEXPECT(bytes[0] == 0 && bytes[size - 1] == 0);
		memset(bytes, 0x5a, size);
	}
	for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++)
		if (blocks[order])
			__free_pages(blocks[order], order);
	KEXPECT(free_now() == before);
	// Each zone hands out pages from itself.
	page* dma = alloc_pages(GFP_DMA, 0);
	KEXPECT(dma && page_zonenum(dma) == ZONE_DMA);
	if (dma)
		__free_pages(dma, 0);
	page* dma32 = alloc_pages(GFP_DMA32, 0);
	KEXPECT(dma32 && page_zonenum(dma32) == ZONE_DMA32);
	if (dma32)
		__free_pages(dma32, 0);
	KEXPECT(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
	pr_info("mm_pages: %lu pages free\n", free_now());
}
