// Splitting, merging, zone choice and fallback between migrate types.
#include <gtest/gtest.h>

#include "../../../mm/internal.h"
#include "mm_node.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace mm_test;

namespace tarvo {
unsigned int alloc_slow_flags_for_test(gfp_t gfp, unsigned int order);
}

namespace {

// The boot set: every request and free meets the buddy lists directly.
class Buddy : public buddy_node_test {};

TEST_F(Buddy, NodeComesUpConsistent)
{
	EXPECT_EQ(check_free_lists(), "");
	// 4 KiB..636 KiB and 1..16 MiB of DMA RAM, less what start-up took.
	EXPECT_EQ(zone_of(ZONE_DMA)->present, 158UL + 3840UL);
	EXPECT_EQ(zone_of(ZONE_DMA32)->spanned, MAX_DMA32_PFN - MAX_DMA_PFN);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->present, 16384UL);
	EXPECT_FALSE(populated_zone(zone_of(ZONE_MOVABLE)));
}

TEST_F(Buddy, SplitAndMergeEveryOrder)
{
	zone* z = zone_of(ZONE_DMA32);
	for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++) {
		std::vector<unsigned long> before = block_counts(z);
		unsigned int from = order;
		while (from <= MAX_PAGE_ORDER && list_empty(&z->order_area[from].type_lists[MIGRATE_MOVABLE]))
			from++;
		ASSERT_LE(from, MAX_PAGE_ORDER);
		page* p = alloc_pages(GFP_DMA32 | __GFP_MOVABLE, order);
		ASSERT_NE(p, nullptr) << order;
		EXPECT_EQ(page_to_frame(p) & ((1UL << order) - 1), 0UL);
		EXPECT_EQ(page_zone(p), z);
		std::vector<unsigned long> after = block_counts(z);
		for (unsigned int o = 0; o <= MAX_PAGE_ORDER; o++) {
			long want = static_cast<long>(before[o]);
			if (o == from)
				want--;
			if (o >= order && o < from)
				want++;
			EXPECT_EQ(static_cast<long>(after[o]), want) << "order " << order << " list " << o;
		}
		EXPECT_EQ(check_free_lists(), "");
		__free_pages(p, order);
		EXPECT_EQ(block_counts(z), before) << order;
	}
}

TEST_F(Buddy, PartialFreeOfNonCompoundBlock)
{
	page* p = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(p, nullptr);
	get_page(p);
	__free_pages(p, 3);
	EXPECT_EQ(page_ref_count(p), 1);
	EXPECT_FALSE(is_free_buddy_page(p));
	for (unsigned int i = 1; i < 8; i++)
		EXPECT_TRUE(is_free_buddy_page(p + i)) << i;
	// Orders 2, 1, 0 at +4, +2, +1 (they may have merged further with
	// neighbours, but each starts a free block of at least that order).
	EXPECT_TRUE(PageBuddy(p + 4) || is_free_buddy_page(p + 4));
	__free_pages(p, 0);
	EXPECT_TRUE(is_free_buddy_page(p));
}

TEST(GfpZone, Table)
{
	struct row {
		gfp_t gfp;
		unsigned int zone;
		bool warns;
	} rows[] = {
		{ 0, ZONE_NORMAL, false },
		{ __GFP_HIGHMEM, ZONE_NORMAL, false },
		{ __GFP_MOVABLE, ZONE_NORMAL, false },
		{ GFP_DMA, ZONE_DMA, false },
		{ GFP_DMA | __GFP_MOVABLE, ZONE_DMA, false },
		{ GFP_DMA32, ZONE_DMA32, false },
		{ GFP_DMA32 | __GFP_MOVABLE, ZONE_DMA32, false },
		{ __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE, false },
		{ GFP_DMA | GFP_DMA32, ZONE_DMA, true },
		{ GFP_DMA | __GFP_HIGHMEM, ZONE_DMA, true },
	};
	for (const row& r : rows) {
		long w = tarvo_host::warnings();
		EXPECT_EQ(gfp_zone(r.gfp), r.zone) << std::hex << r.gfp;
		// WARN_ON_ONCE: only the first invalid combination reports.
		if (!r.warns) {
			EXPECT_EQ(tarvo_host::warnings(), w) << std::hex << r.gfp;
		}
	}
}

TEST_F(Buddy, ZoneChoice)
{
	struct row {
		gfp_t gfp;
		unsigned int zone;
	} rows[] = {
		{ GFP_KERNEL, ZONE_NORMAL },
		{ GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL },
		{ GFP_HIGHUSER_MOVABLE, ZONE_NORMAL }, // no Movable zone: Normal serves
		{ GFP_DMA32, ZONE_DMA32 },
		{ GFP_DMA, ZONE_DMA },
	};
	for (const row& r : rows) {
		page* p = alloc_pages(r.gfp, 0);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_zonenum(p), r.zone) << std::hex << r.gfp;
		__free_pages(p, 0);
	}
}

TEST_F(Buddy, BootRequestsLoseReclaimBits)
{
	// The node is past start-up; during it requests lose reclaim, I/O and
	// file-system bits.
	EXPECT_EQ(allowed_gfp, (1U << 24) - 1);
	EXPECT_EQ(GFP_KERNEL & GFP_BOOT_MASK, 0U);
	EXPECT_EQ(GFP_ATOMIC & GFP_BOOT_MASK, static_cast<gfp_t>(__GFP_HIGH));
}

TEST_F(Buddy, OrderAboveTenFailsAndWarnsOnce)
{
	long w = tarvo_host::warnings();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
	long first = tarvo_host::warnings() - w;
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 12), nullptr);
	EXPECT_LE(first, 1);
	EXPECT_EQ(tarvo_host::warnings() - w, first);
}

// One free pageblock of DMA32 to play with, everything else stashed.
class Fallback : public Buddy {
protected:
	void SetUp() override
	{
		Buddy::SetUp();
		z = zone_of(ZONE_DMA32);
		stash = zone_stash(z);
		for (const auto& b : stash)
			if (b.order == MAX_PAGE_ORDER) {
				block = b.pfn;
				break;
			}
		ASSERT_NE(block, 0UL);
		for (unsigned long i = 0; i < pageblock_nr_pages; i++)
			set_page_count(frame_to_page(block + i), 1); // "allocated"
		set_pageblock_migratetype(frame_to_page(block), MIGRATE_RECLAIMABLE);
	}
	void TearDown() override
	{
		zone_stash(z);
		zone_unstash(z, stash);
		Buddy::TearDown();
	}
	page* take(unsigned int order, unsigned int mt, unsigned int aflags)
	{
		SpinIrqSaveGuard guard(z->lock);
		rmqueue_mode mode = rmqueue_mode::normal;
		return rmqueue_type_search(z, order, mt, aflags, &mode);
	}
	zone* z = nullptr;
	std::vector<stashed_block> stash;
	unsigned long block = 0;
};

TEST_F(Fallback, ClaimsWhenHalfThePageblockIsFree)
{
	zone_put_block(z, block, 5, MIGRATE_RECLAIMABLE);
	zone_put_block(z, block + 512, 9, MIGRATE_RECLAIMABLE);
	page* p = take(0, MIGRATE_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_MOVABLE);
	EXPECT_TRUE(list_empty(&z->order_area[9].type_lists[MIGRATE_RECLAIMABLE]));
	EXPECT_FALSE(list_empty(&z->order_area[9].type_lists[MIGRATE_MOVABLE]));
	EXPECT_GT(z->boost, 0UL);
}

TEST_F(Fallback, StealsOneBlockOtherwise)
{
	zone_put_block(z, block, 5, MIGRATE_RECLAIMABLE);
	page* p = take(0, MIGRATE_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_frame(p), block);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_RECLAIMABLE);
	for (unsigned int o = 0; o < 5; o++)
		EXPECT_EQ(z->order_area[o].block_count, 1UL) << o;
	EXPECT_FALSE(list_empty(&z->order_area[4].type_lists[MIGRATE_RECLAIMABLE]));
	set_page_count(p, 0);
	SpinIrqSaveGuard guard(z->lock);
	buddy_free_one(p, block, z, 0, MIGRATE_RECLAIMABLE, 0);
}

TEST_F(Fallback, NoFragmentingBelowPageblockOrder)
{
	zone_put_block(z, block, 5, MIGRATE_RECLAIMABLE);
	EXPECT_EQ(take(0, MIGRATE_MOVABLE, att_no_frag), nullptr);
	EXPECT_EQ(z->order_area[5].block_count, 1UL);
	EXPECT_EQ(get_pageblock_migratetype(frame_to_page(block)), MIGRATE_RECLAIMABLE);
	// The whole pass retries without the flag and steals (DMA could serve
	// otherwise: empty it too).
	std::vector<stashed_block> dma = zone_stash(zone_of(ZONE_DMA));
	alloc_request ar;
	prepare_alloc_request(GFP_DMA32 | __GFP_MOVABLE, 0, &ar);
	z->watermark[WMARK_MIN] = z->watermark[WMARK_LOW] = z->watermark[WMARK_HIGH] = 0;
	page* p = zonelist_get_page(GFP_DMA32 | __GFP_MOVABLE, 0, att_low | att_no_frag, &ar);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_zone(p), z);
	__free_pages(p, 0);
	zone_unstash(zone_of(ZONE_DMA), dma);
}

TEST_F(Fallback, UnmovableClaimsAtAnyOrder)
{
	zone_put_block(z, block, 1, MIGRATE_MOVABLE);
	zone_put_block(z, block + 512, 9, MIGRATE_MOVABLE);
	set_pageblock_migratetype(frame_to_page(block), MIGRATE_MOVABLE);
	page* p = take(0, MIGRATE_UNMOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
}

TEST_F(Fallback, HighAtomicIsNeverAFallback)
{
	zone_put_block(z, block, 5, MIGRATE_HIGHATOMIC);
	EXPECT_EQ(take(0, MIGRATE_MOVABLE, 0), nullptr);
	EXPECT_EQ(take(0, MIGRATE_UNMOVABLE, 0), nullptr);
}

TEST_F(Fallback, BuddiesInDifferentZonesDoNotMerge)
{
	zone* dma = zone_of(ZONE_DMA);
	page* a = frame_to_page(block);
	page* b = frame_to_page(block + 1);
	unsigned long saved = b->flags;
	b->flags = (b->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) | (static_cast<unsigned long>(ZONE_DMA) << ZONES_PGSHIFT);
	set_page_count(b, 0);
	{
		SpinIrqSaveGuard guard(dma->lock);
		buddy_free_one(b, block + 1, dma, 0, MIGRATE_RECLAIMABLE, 0);
	}
	zone_put_block(z, block, 0, MIGRATE_RECLAIMABLE);
	EXPECT_TRUE(PageBuddy(a));
	EXPECT_EQ(a->private_, 0UL);
	EXPECT_TRUE(PageBuddy(b));
	{
		SpinIrqSaveGuard guard(dma->lock);
		del_page_from_free_list(b, dma, 0, MIGRATE_RECLAIMABLE);
	}
	b->flags = saved;
	set_page_count(b, 1);
}

TEST(SlowPath, AttemptFlags)
{
	struct row {
		gfp_t gfp;
		unsigned int order;
		unsigned int aflags;
	} rows[] = {
		{ GFP_ATOMIC, 2, att_min | att_reserve | att_no_block | att_highatomic | att_kswapd },
		{ GFP_NOWAIT, 1, att_no_block | att_cpuset | att_kswapd },
		{ GFP_ATOMIC, 0, att_reserve | att_no_block | att_kswapd },
		{ GFP_KERNEL, 0, att_cpuset | att_kswapd },
		{ GFP_ATOMIC | __GFP_NOMEMALLOC, 2, att_reserve | att_kswapd },
	};
	for (const row& r : rows)
		EXPECT_EQ(alloc_slow_flags_for_test(r.gfp, r.order), r.aflags) << std::hex << r.gfp;
}

} // namespace
