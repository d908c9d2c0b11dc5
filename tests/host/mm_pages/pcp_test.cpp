// Per-CPU lists and the numbers that size them: batch and high, watermarks,
// min_free_kbytes, reserves.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../mm/internal.h"
#include "mm_node.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace mm_test;

namespace tarvo {
int watermark_scale_factor_write(int value);
int percpu_pagelist_high_fraction_write(int value);
int min_free_kbytes_write(int value);
} // namespace tarvo

namespace {

// Bare zones: only managed pages set, as the sizing code reads them.
struct Sizing : public ::testing::Test {
	void SetUp() override
	{
		mm_reset_for_test();
		for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
			zone* z = zone_of(i);
			z->owner_node = &contig_page_data;
			z->name = zone_names[i];
			z->present = 0;
		}
	}
	void TearDown() override { mm_reset_for_test(); }
	void managed(unsigned int zi, unsigned long pages)
	{
		atomic_set(&zone_of(zi)->managed, static_cast<long>(pages));
		zone_of(zi)->present = pages;
	}
};

TEST_F(Sizing, BatchTable)
{
	struct row {
		unsigned long managed;
		int batch;
	} rows[] = { { 0, 1 }, { 4096, 1 }, { 8192, 1 }, { 16384, 3 }, { 65536, 15 }, { 131072, 31 }, { 262144, 63 },
		     { 1UL << 24, 63 } };
	for (const row& r : rows) {
		managed(ZONE_NORMAL, r.managed);
		EXPECT_EQ(pcp_batch_for_zone(zone_of(ZONE_NORMAL)), r.batch) << r.managed;
	}
}

TEST_F(Sizing, HighFromFractionAndWatermark)
{
	managed(ZONE_NORMAL, 1048576);
	zone* z = zone_of(ZONE_NORMAL);
	int batch = pcp_batch_for_zone(z);
	EXPECT_EQ(pcp_high_for_zone(z, 8, 4, batch), 32768);
	z->watermark[WMARK_LOW] = 4000;
	EXPECT_EQ(pcp_high_for_zone(z, 0, 4, batch), 1000);
	z->watermark[WMARK_LOW] = 40;
	EXPECT_EQ(pcp_high_for_zone(z, 0, 4, batch), 4 * 63); // never below 4 batches
}

TEST_F(Sizing, MinFreeKbytesTable)
{
	struct row {
		unsigned long dma32_pages, normal_pages;
		int want;
	} rows[] = {
		{ 262144, 0, 4096 },		// 1 GiB
		{ 786432, 16777216 - 786432, 32768 }, // 64 GiB
		{ 256, 0, 128 },			// tiny: floor
		{ 786432, 1UL << 30, 262144 },	     // 4 TiB: ceiling
	};
	for (const row& r : rows) {
		min_free_kbytes_set = -1;
		managed(ZONE_DMA32, r.dma32_pages);
		managed(ZONE_NORMAL, r.normal_pages);
		min_free_kbytes_default();
		EXPECT_EQ(min_free_kbytes, r.want) << r.dma32_pages << "+" << r.normal_pages;
	}
}

TEST_F(Sizing, UserMinFreeKbytesIsKept)
{
	managed(ZONE_DMA32, 262144);
	ASSERT_EQ(min_free_kbytes_write(65536), 0);
	log_take();
	managed(ZONE_NORMAL, 16777216);
	min_free_kbytes_default();
	EXPECT_EQ(min_free_kbytes, 65536);
	std::string log = log_take();
	EXPECT_EQ(log.rfind("min_free_kbytes is not updated to 3", 0), 0UL) << log;
	EXPECT_NE(log.find(" because user defined value 65536 is preferred\n"), std::string::npos) << log;
}

TEST_F(Sizing, WatermarksAndScaleFactor)
{
	managed(ZONE_DMA32, 262144);
	min_free_kbytes = 4096;
	zone_wmarks_compute();
	zone* z = zone_of(ZONE_DMA32);
	EXPECT_EQ(z->watermark[WMARK_MIN], 1024UL);
	EXPECT_EQ(z->watermark[WMARK_LOW], 1024UL + 262);
	EXPECT_EQ(z->watermark[WMARK_HIGH], 1024UL + 2 * 262);
	EXPECT_EQ(z->watermark[WMARK_PROMO], 1024UL + 3 * 262);
	EXPECT_EQ(watermark_scale_factor_write(3001), -22);
	EXPECT_EQ(watermark_scale_factor, 10);
	EXPECT_EQ(watermark_scale_factor_write(3000), 0);
	EXPECT_EQ(z->watermark[WMARK_LOW] - z->watermark[WMARK_MIN], 262144UL * 3 / 10);
	EXPECT_EQ(watermark_scale_factor_write(0), -22);
}

TEST_F(Sizing, LowmemReserves)
{
	managed(ZONE_DMA, 3000);
	managed(ZONE_DMA32, 256000);
	managed(ZONE_NORMAL, 320000);
	lowmem_reserve_compute();
	EXPECT_EQ(zone_of(ZONE_DMA)->lowmem_reserve[ZONE_DMA], 0);
	EXPECT_EQ(zone_of(ZONE_DMA)->lowmem_reserve[ZONE_DMA32], 1000);
	EXPECT_EQ(zone_of(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL], 2250);
	EXPECT_EQ(zone_of(ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL], 1250);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->lowmem_reserve[ZONE_MOVABLE], 0);
	EXPECT_EQ(totalreserve_pages, 2250UL + 1250);
}

TEST_F(Sizing, SmallZoneNeverReservesHighAtomic)
{
	node_build(default_node());
	zone* z = zone_of(ZONE_NORMAL); // 16384 pages < 100 pageblocks
	page* p = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(p, nullptr);
	highatomic_reserve_block(p, 1, z);
	EXPECT_EQ(z->reserved_highatomic, 0UL);
	__free_pages(p, 1);
	node_teardown();
}

class Pcp : public ::testing::Test {
protected:
	void SetUp() override { node_build(default_node()); }
	void TearDown() override
	{
		EXPECT_EQ(check_free_lists(), "");
		node_teardown();
	}
	per_cpu_pages* set(unsigned int zi, unsigned int cpu) { return per_cpu_ptr(zone_of(zi)->pageset, cpu); }
};

TEST_F(Pcp, FractionGivesFixedHigh)
{
	EXPECT_EQ(percpu_pagelist_high_fraction_write(7), -22);
	EXPECT_EQ(percpu_pagelist_high_fraction_write(8), 0);
	zone* z = zone_of(ZONE_NORMAL);
	int want = static_cast<int>(std::max<unsigned long>(zone_managed_pages(z) / 8 / 4, 4UL * pcp_batch_for_zone(z)));
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(set(ZONE_NORMAL, cpu)->high_floor, want);
		EXPECT_EQ(set(ZONE_NORMAL, cpu)->high_ceiling, want);
	}
}

TEST_F(Pcp, OrderZeroGoesThroughTheLocalSet)
{
	page* p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	per_cpu_pages* pcp = set(ZONE_NORMAL, 0);
	int after_alloc = pcp->count;
	EXPECT_GT(after_alloc, 0); // the refill brought a batch
	__free_pages(p, 0);
	EXPECT_EQ(pcp->count, after_alloc + 1);
	EXPECT_FALSE(PageBuddy(p));
	EXPECT_EQ(set(ZONE_NORMAL, 1)->count, 0);
	pcp_drain_all(nullptr, false);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_TRUE(is_free_buddy_page(p));
}

TEST_F(Pcp, EachCpuUsesItsOwnSet)
{
	page* pages[4];
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		pages[cpu] = alloc_pages(GFP_KERNEL, 0);
		ASSERT_NE(pages[cpu], nullptr);
		EXPECT_GT(set(ZONE_NORMAL, cpu)->count, 0) << cpu;
	}
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		__free_pages(pages[cpu], 0);
	}
	tarvo_host::set_current_cpu(0);
	EXPECT_EQ(check_free_lists(), "");
}

TEST_F(Pcp, RepeatedHighOrderFreesTrimAndLowerHigh)
{
	zone* z = zone_of(ZONE_NORMAL);
	per_cpu_pages* pcp = set(ZONE_NORMAL, 0);
	std::vector<page*> v;
	for (int i = 0; i < 1200; i++) {
		page* p = alloc_pages(GFP_KERNEL, 1);
		ASSERT_NE(p, nullptr);
		v.push_back(p);
	}
	pcp->high = pcp->high_ceiling;
	int high_before = pcp->high;
	int max_count = 0;
	bool big_trim = false;
	for (page* p : v) {
		int before = pcp->count;
		__free_pages(p, 1);
		if (pcp->count < before)
			big_trim = true;
		max_count = std::max(max_count, pcp->count);
	}
	EXPECT_TRUE(big_trim);
	EXPECT_LT(pcp->high, high_before);
	EXPECT_GE(pcp->high, pcp->high_floor);
	EXPECT_LE(max_count, high_before + 2);
	(void)z;
}

TEST_F(Pcp, BootSetFreesStraightToTheBuddy)
{
	node_teardown();
	node_options o = default_node();
	o.pagesets = false;
	node_build(o);
	page* p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	__free_pages(p, 0);
	EXPECT_TRUE(is_free_buddy_page(p));
}

TEST_F(Pcp, DecayLowersHighAndTrims)
{
	per_cpu_pages* pcp = set(ZONE_NORMAL, 0);
	std::vector<page*> v;
	for (int i = 0; i < 300; i++)
		v.push_back(alloc_pages(GFP_KERNEL, 0));
	for (page* p : v)
		__free_pages(p, 0);
	pcp->high = pcp->high_ceiling;
	int before = pcp->high;
	EXPECT_TRUE(pcp_decay_high(zone_of(ZONE_NORMAL), pcp));
	EXPECT_LT(pcp->high, before);
	EXPECT_LE(pcp->count, pcp->high);
}

} // namespace
