// Zone set-up over RAM tables: spans, holes, the Movable zone, mobility
// grouping and the boot log lines.
#include <gtest/gtest.h>

#include <string>

#include "../../../mm/internal.h"
#include "mm_node.h"
#include "tarvo_host.h"

#include <tarvo/errno.h>

using namespace tarvo;
using namespace mm_test;

extern std::string zones_log_hook;

namespace {

struct Zones : public ::testing::Test {
	void TearDown() override
	{
		EXPECT_EQ(check_free_lists(), "");
		node_teardown();
	}
	std::string build(node_options o)
	{
		o.pagesets = true;
		// Capture the start-up log: node_build clears it at the end.
		std::string log;
		o.watermarks = true;
		node_build_logged(o, &log);
		return log;
	}
	void node_build_logged(const node_options& o, std::string* log);
};

void Zones::node_build_logged(const node_options& o, std::string* log)
{
	node_build(o);
	*log = zones_log_hook;
}

TEST_F(Zones, LegacyHoleIsReservedAndReported)
{
	node_options o;
	o.ram = { { 0, 640 * KiB }, { 1 * MiB, 512 * MiB } };
	std::string log = build(o);
	zone* dma = zone_of(ZONE_DMA);
	EXPECT_EQ(dma->spanned, 4096UL);
	EXPECT_EQ(dma->present, 4000UL);
	EXPECT_NE(log.find("On node 0, zone DMA: 96 pages in unavailable ranges\n"), std::string::npos) << log;
	EXPECT_TRUE(PageReserved(frame_to_page(0xa0)));
	EXPECT_EQ(page_zonenum(frame_to_page(0xa0)), ZONE_DMA);
	EXPECT_NE(log.find("Zone ranges:\n"
			   "  DMA      [mem 0x0000000000000000-0x0000000000ffffff]\n"
			   "  DMA32    [mem 0x0000000001000000-0x000000001fffffff]\n"
			   "  Normal   empty\n"
			   "Movable zone start for each node\n"
			   "Early memory node ranges\n"
			   "  node   0: [mem 0x0000000000000000-0x000000000009ffff]\n"
			   "  node   0: [mem 0x0000000000100000-0x000000001fffffff]\n"
			   "Initmem setup node 0 [mem 0x0000000000000000-0x000000001fffffff]\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("Built 1 zonelists, mobility grouping on.  Total pages: "), std::string::npos) << log;
}

TEST_F(Zones, KernelcorePercentSkipsLowMemory)
{
	char v[] = "50%";
	ASSERT_EQ(kernelcore_param(v), 0);
	node_options o;
	o.ram = { { 0, 2 * GiB }, { 4 * GiB, 10 * GiB } };
	std::string log = build(o);
	zone* mov = zone_of(ZONE_MOVABLE);
	EXPECT_EQ(mov->start_pfn, (6 * GiB) >> PAGE_SHIFT);
	EXPECT_EQ(zone_end_pfn(zone_of(ZONE_NORMAL)), (6 * GiB) >> PAGE_SHIFT);
	EXPECT_NE(log.find("Movable zone start for each node\n  Node 0: 0x0000000180000000\n"), std::string::npos) << log;
	page* p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_zonenum(p), ZONE_MOVABLE);
	__free_pages(p, 0);
}

// A percentage above 100 is a malformed value: refused without a warning,
// and the setting given before stays.
TEST_F(Zones, KernelcoreAboveAllMemoryIsRefused)
{
	char v[] = "50%";
	ASSERT_EQ(kernelcore_param(v), 0);
	long warned = tarvo_host::warnings();
	for (const char* text : { "200%", "101%" }) {
		std::string kernelcore = text, movablecore = text;
		EXPECT_EQ(kernelcore_param(kernelcore.data()), -EINVAL) << text;
		EXPECT_EQ(movablecore_param(movablecore.data()), -EINVAL) << text;
	}
	EXPECT_EQ(tarvo_host::warnings(), warned);
	node_options o;
	o.ram = { { 0, 2 * GiB }, { 4 * GiB, 10 * GiB } };
	(void)build(o);
	EXPECT_EQ(zone_of(ZONE_MOVABLE)->start_pfn, (6 * GiB) >> PAGE_SHIFT);
}

TEST_F(Zones, KernelcoreMirrorWithoutMirrorIsIgnored)
{
	char v[] = "mirror";
	ASSERT_EQ(kernelcore_param(v), 0);
	node_options o;
	o.ram = { { 1 * MiB, 64 * MiB } };
	std::string log = build(o);
	EXPECT_NE(log.find("The system has no mirror memory, ignore kernelcore=mirror.\n"), std::string::npos);
	EXPECT_FALSE(populated_zone(zone_of(ZONE_MOVABLE)));
}

TEST_F(Zones, SmallMemoryTurnsMobilityGroupingOff)
{
	node_options o;
	o.ram = { { 8 * MiB, 18 * MiB } };
	std::string log = build(o);
	EXPECT_NE(log.find("mobility grouping off.  Total pages: 2560\n"), std::string::npos) << log;
	EXPECT_TRUE(page_group_by_mobility_disabled);
	page* p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	__free_pages(p, 0);
}

TEST_F(Zones, MemoryBanner)
{
	node_options o;
	o.ram = { { 1 * MiB, 64 * MiB } };
	o.reserved = { { 16 * MiB, 20 * MiB } };
	kernel_image_sizes = { 2 * MiB, 1 * MiB, 512 * KiB, 256 * KiB, 128 * KiB };
	build(o);
	memory_banner_print();
	std::string log = log_take();
	unsigned long free_kb = global_zone_page_state(NR_FREE_PAGES) * 4;
	char want[256];
	snprintf(want, sizeof(want),
		 "Memory: %luK/%luK available (2048K kernel code, 1024K rwdata, 512K rodata, 256K init, 128K bss, "
		 "%luK reserved, 0K cma-reserved)\n",
		 free_kb, 63 * 1024UL, 63 * 1024UL - totalram_pages() * 4);
	EXPECT_EQ(log, want);
	// The image and the memory map (2 MiB) are not free.
	EXPECT_EQ(totalram_pages(), zone_managed_pages(zone_of(ZONE_DMA)) + zone_managed_pages(zone_of(ZONE_DMA32)));
	// The image (4 MiB) and the memory map (2 MiB) are not available.
	EXPECT_LE(totalram_pages(), (63 - 4 - 2) * 256UL);
	kernel_image_sizes = {};
}

TEST_F(Zones, ContiguityFlags)
{
	node_build(default_node());
	// Hole frames have descriptors of the zone: still contiguous.
	EXPECT_TRUE(zone_of(ZONE_DMA)->contiguous);
	// 80 MiB .. 4 GiB has no memory map.
	EXPECT_FALSE(zone_of(ZONE_DMA32)->contiguous);
	EXPECT_TRUE(zone_of(ZONE_NORMAL)->contiguous);
}

} // namespace
