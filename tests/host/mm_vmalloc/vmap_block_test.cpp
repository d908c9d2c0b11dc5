// vm_map_ram over per-CPU 4 MiB blocks: sizes rounded to powers of two and
// handed out in order, a block released when all of it is dirty, dirty
// space flushed once by vm_unmap_aliases, fragmented blocks purged by the
// threshold or by force, and large requests on ranges of their own.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <tarvo/gfp.h>
#include <tarvo_host.h>

#include <tarvo/xarray.h>

#include "../../../mm/vmalloc_internal.h"

using namespace tarvo;

namespace {

constexpr unsigned long lo = VMALLOC_START;
constexpr unsigned long hi = lo + (1UL << 30);
constexpr unsigned long pg = 4096;
constexpr unsigned long block = 4UL << 20;
using Span = std::pair<unsigned long, unsigned long>;

std::vector<Span> mapped, unmapped, flushed;

} // namespace

namespace tarvo {

int map_pages_range(unsigned long start, unsigned long end, pteval_t, page**, unsigned int)
{
	mapped.emplace_back(start, end);
	return 0;
}
void vmap_range_unmap(unsigned long start, unsigned long end) { unmapped.emplace_back(start, end); }
void vmap_flush_tlb_range(unsigned long start, unsigned long end) { flushed.emplace_back(start, end); }
void vmap_purge_notify(unsigned long*) {}
void vmap_alloc_failed(unsigned long, unsigned long, unsigned long) {}

} // namespace tarvo

namespace {

page* fake_pages[128];

class VmapBlocks : public ::testing::Test {
protected:
	static void SetUpTestSuite() { radix_tree_cache_init(); } // the block index's nodes
	void SetUp() override
	{
		for (auto& p : fake_pages)
			p = reinterpret_cast<page*>(0x1000);
		mapped.clear();
		unmapped.clear();
		flushed.clear();
		va_setup(lo, hi, lo, hi, 1, 1, 1);
		vmap_blocks_init();
	}
	void TearDown() override
	{
		// Give everything back so that every block and record is freed.
		while (!live.empty())
			unmap(live.back().first, live.back().second);
		vmap_blocks_purge_fragmented(true);
		tarvo_host::rcu_drain();
		va_teardown();
		tarvo_host::set_current_cpu(0);
	}
	std::vector<std::pair<unsigned long, unsigned int>> live;
	unsigned long map(unsigned int count)
	{
		auto a = reinterpret_cast<unsigned long>(vm_map_ram(fake_pages, count, NUMA_NO_NODE));
		if (a)
			live.emplace_back(a, count);
		return a;
	}
	void unmap(unsigned long addr, unsigned int count)
	{
		std::erase(live, std::make_pair(addr, count));
		vm_unmap_ram(reinterpret_cast<void*>(addr), count);
	}
};

TEST_F(VmapBlocks, SizesRoundToPowersOfTwoInOrder)
{
	struct Row {
		unsigned int count;
		unsigned long offset_pages; // where it lands in the fresh block
	};
	const Row rows[] = {{1, 0}, {2, 1}, {3, 3}, {4, 7}, {5, 11}, {8, 19}, {64, 27}};
	unsigned long base = 0;
	for (const Row& r : rows) {
		unsigned long a = map(r.count);
		ASSERT_NE(a, 0u);
		if (!base)
			base = a;
		EXPECT_EQ(a - base, r.offset_pages * pg) << r.count << " pages";
		// Only the asked pages are mapped.
		EXPECT_EQ(mapped.back(), Span(a, a + r.count * pg));
	}
	EXPECT_EQ(base % block, 0u);
	vmap_area* va = va_busy_find(base);
	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va->range_flags & (VMAP_RAM | VMAP_BLOCK), VMAP_RAM | VMAP_BLOCK);
	EXPECT_EQ(va->range_end - va->range_start, block);
	EXPECT_TRUE(vmap_block_page_used(base + 10 * pg));
	EXPECT_FALSE(vmap_block_page_used(base + 500 * pg));
}

TEST_F(VmapBlocks, WholeBlockReleasedWhenAllDirty)
{
	unsigned long piece[16];
	for (auto& p : piece)
		p = map(64);
	unsigned long base = piece[0];
	for (unsigned int i = 0; i < 16; i++)
		ASSERT_EQ(piece[i], base + i * 64 * pg);
	// Full: the next request opens another block.
	unsigned long other = map(1);
	EXPECT_EQ(other % block, 0u);
	EXPECT_NE(other, base);
	for (unsigned int i = 0; i < 15; i++)
		unmap(piece[i], 64);
	EXPECT_NE(va_busy_find(base), nullptr);
	EXPECT_EQ(va_lazy_pages(), 0u);
	unmap(piece[15], 64);
	EXPECT_EQ(va_busy_find(base), nullptr);
	EXPECT_EQ(va_lazy_pages(), block / pg); // the range waits for a flush
	EXPECT_EQ(unmapped.size(), 16u);
	EXPECT_TRUE(flushed.empty());
	vm_unmap_aliases();
	ASSERT_EQ(flushed.size(), 1u);
	EXPECT_LE(flushed[0].first, base);
	EXPECT_GE(flushed[0].second, base + block);
	EXPECT_EQ(va_lazy_pages(), 0u);
}

TEST_F(VmapBlocks, DirtySpaceFlushedOnce)
{
	unsigned long a = map(4), b = map(4), c = map(4);
	(void)a;
	unmap(b, 4);
	unmap(c, 4);
	vm_unmap_aliases();
	// No lazy range: the block's dirty pages alone are flushed.
	ASSERT_EQ(flushed.size(), 1u);
	EXPECT_EQ(flushed[0], Span(b, c + 4 * pg));
	vm_unmap_aliases();
	EXPECT_EQ(flushed.size(), 1u) << "the dirty range was reset";
	// Freed block space is not handed out again.
	EXPECT_EQ(map(4), c + 4 * pg);
}

TEST_F(VmapBlocks, FragmentedBlocksPurgedByThresholdOrForce)
{
	// Block A: 768 pages handed out, all back: 256 never used, not below
	// the threshold. Block B on another CPU: 832 out, 192 left.
	std::vector<unsigned long> pa, pb;
	for (int i = 0; i < 12; i++)
		pa.push_back(map(64));
	tarvo_host::set_current_cpu(1);
	for (int i = 0; i < 13; i++)
		pb.push_back(map(64));
	unsigned long a = pa[0], b = pb[0];
	ASSERT_NE(a / block, b / block);
	for (unsigned long p : pa)
		unmap(p, 64);
	for (unsigned long p : pb)
		unmap(p, 64);
	vm_unmap_aliases();
	EXPECT_NE(va_busy_find(a), nullptr);
	EXPECT_EQ(va_busy_find(b), nullptr) << "fewer than 256 fresh pages: purged";
	EXPECT_EQ(va_lazy_pages(), 0u) << "and flushed in the same call";
	vmap_blocks_purge_fragmented(true);
	EXPECT_EQ(va_busy_find(a), nullptr);
	EXPECT_EQ(va_lazy_pages(), block / pg);
}

TEST_F(VmapBlocks, LargeRequestsGetTheirOwnRange)
{
	unsigned long a = map(65);
	ASSERT_NE(a, 0u);
	vmap_area* va = va_busy_find(a);
	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va->range_start, a);
	EXPECT_EQ(va->range_end - va->range_start, 65 * pg);
	EXPECT_EQ(va->range_flags & (VMAP_RAM | VMAP_BLOCK), VMAP_RAM);
	unmap(a, 65);
	EXPECT_EQ(unmapped.back(), Span(a, a + 65 * pg));
	EXPECT_EQ(va_busy_find(a), nullptr);
	EXPECT_EQ(va_lazy_pages(), 65u);
	EXPECT_EQ(vm_map_ram(fake_pages, 0, NUMA_NO_NODE), nullptr);
}

} // namespace
