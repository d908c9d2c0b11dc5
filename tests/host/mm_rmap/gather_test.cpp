// Batched unmapping: pages are freed only after the one TLB flush, batches
// grow to their limit and are reused, and concurrent gathers flush all.
#include <vector>

#include "rmap_fixture.h"

#include <tarvo/mmu_gather.h>

using namespace tarvo;

namespace mm_rmap_test {
namespace {

class Gathers : public RmapTest {
protected:
	// Adds n pages (fresh ones, or one page n times over: the arena is
	// smaller than the gather's limit); the number of adds that asked for a flush.
	int add(unmap_gather* g, unsigned int n, bool delay = false, bool fresh = true)
	{
		int full = 0;
		page* shared = fresh ? nullptr : user_page_alloc(false);
		for (unsigned int i = 0; i < n; i++) {
			page* p = shared ? shared : user_page_alloc(false);
			EXPECT_NE(p, nullptr);
			if (shared)
				user_page_get(shared);
			unmap_gather_note_range(g, BASE + i * P, BASE + (i + 1) * P, gather::page_level_cleared);
			full += unmap_gather_add_pages(g, p, 1, delay, P);
		}
		if (shared)
			user_page_put(shared);
		return full;
	}
};

TEST_F(Gathers, PagesAreFreedAfterTheOneFlush)
{
	const long before = frames_test::live_pages();
	unmap_gather g;
	unmap_gather_start(&g, &mm);
	EXPECT_EQ(mm.flush_pending_count, 1);
	EXPECT_EQ(add(&g, 20), 0);
	EXPECT_EQ(g.extra_batches, 1u) << "20 pages overflow the embedded 8";
	EXPECT_EQ(frames_test::live_pages(), before + 20);
	unmap_gather_finish(&g);
	ASSERT_EQ(mm_vma_test::tlb_flushes.size(), 1u);
	const auto& f = mm_vma_test::tlb_flushes[0];
	EXPECT_EQ(f.live_pages, before + 20) << "the flush comes before any page is freed";
	EXPECT_EQ(f.start, BASE);
	EXPECT_EQ(f.end, BASE + 20 * P);
	EXPECT_EQ(f.stride_shift, 12u);
	EXPECT_FALSE(f.freed_tables);
	EXPECT_EQ(frames_test::live_pages(), before);
	EXPECT_EQ(mm.flush_pending_count, 0);
}

TEST_F(Gathers, BatchesStopAtTheirLimitAndAreReusedAfterAFlush)
{
	unmap_gather g;
	unmap_gather_start(&g, &mm);
	// 7 in the embedded batch, then 509 per page batch.
	const unsigned int room = 7 + 509 * GATHER_MAX_BATCHES;
	EXPECT_EQ(add(&g, room - 1, false, false), 0);
	EXPECT_EQ(g.extra_batches, GATHER_MAX_BATCHES);
	EXPECT_EQ(add(&g, 1), 1) << "no more batches: the caller must flush";
	unmap_gather_flush(&g);
	EXPECT_EQ(add(&g, room - 1, false, false), 0) << "the chained batches are reused";
	EXPECT_EQ(g.extra_batches, GATHER_MAX_BATCHES);
	unmap_gather_finish(&g);
	EXPECT_EQ(mm_vma_test::tlb_flushes.size(), 2u);
}

TEST_F(Gathers, DelayedReverseMapRemovalsFlushBeforeGrowing)
{
	unmap_gather g;
	unmap_gather_start(&g, &mm);
	EXPECT_EQ(add(&g, 6, true), 0);
	EXPECT_EQ(add(&g, 1, true), 0) << "the embedded batch may still grow once";
	EXPECT_EQ(g.extra_batches, 1u);
	EXPECT_EQ(add(&g, 509, true, false), 1) << "past it, pending removals ask for a flush";
	// Each entry stands for one mapping of its page.
	for (unmap_page_batch* b = &g.embedded.header; b; b = b->next)
		for (u32 i = 0; i < b->used; i++)
			reinterpret_cast<page*>(b->entries()[i] & ~3UL)->mapcount++;
	unmap_gather_flush_tlb(&g);
	unmap_gather_flush_rmaps(&g, nullptr);
	EXPECT_FALSE(g.flags & gather::rmap_deferred);
	EXPECT_EQ(reinterpret_cast<page*>(g.embedded.header.entries()[0] & ~3UL)->mapcount, -1)
		<< "removed after the flush";
	unmap_gather_finish(&g);
}

TEST_F(Gathers, TheSecondOfTwoConcurrentGathersFlushesEverything)
{
	unmap_gather a, b;
	unmap_gather_start(&a, &mm);
	unmap_gather_start(&b, &mm);
	add(&a, 1);
	add(&b, 1);
	unmap_gather_finish(&a);
	unmap_gather_finish(&b);
	ASSERT_EQ(mm_vma_test::tlb_flushes.size(), 2u);
	EXPECT_EQ(mm_vma_test::tlb_flushes[0].end, ~0UL) << "another gather was still open";
	EXPECT_EQ(mm_vma_test::tlb_flushes[1].end, BASE + P);
}

TEST_F(Gathers, MunmapOfALargeRangeFlushesOnce)
{
	map_anon(&mm, BASE, 600);
	for (unsigned long i = 0; i < 600; i++)
		write_fault(&mm, BASE + i * P);
	mm_vma_test::tlb_flushes.clear();
	const long before = frames_test::live_pages();
	mmap_write_lock(&mm);
	ASSERT_EQ(unmap_user_range(&mm, BASE, 600 * P, false), 0);
	mmap_write_unlock(&mm);
	ASSERT_EQ(mm_vma_test::tlb_flushes.size(), 1u);
	EXPECT_TRUE(mm_vma_test::tlb_flushes[0].freed_tables);
	EXPECT_EQ(mm_vma_test::tlb_flushes[0].live_pages, before);
	EXPECT_EQ(frames_test::live_pages(), before - 600);
	EXPECT_EQ(frames_test::live_tables(), 1) << "only the top level is left";
}

} // namespace
} // namespace mm_rmap_test
