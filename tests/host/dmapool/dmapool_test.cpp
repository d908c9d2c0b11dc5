// DMA pools over the real device model and page allocator: the creation
// rules, how chunks are cut into blocks (sizes, boundaries, counts), bus
// addresses, the free list, zeroing, the device's "pools" file, busy pools
// keeping their chunks, and managed pools released with the device's
// resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvo/devres.h>
#include <tarvo/dmapool.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>

#include "devmodel_fixture.h"
#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

// Device messages join the simulated node's log (mm_node.cpp).
int tarvo::vprintk_emit(int, int, const log_device_tags*, const char* format, va_list args)
{
	return vprintk(format, args);
}

namespace {

class DmaPool : public buddy_node_test {
protected:
	void SetUp() override
	{
		buddy_node_test::SetUp();
		devmodel.SetUp();
		pdev = platform_device_register_simple("pooldev", 0, nullptr, 0);
		ASSERT_NE(pdev, nullptr);
		dev = &pdev->dev;
	}
	void TearDown() override
	{
		platform_device_unregister(pdev);
		devmodel.TearDown();
		buddy_node_test::TearDown();
	}
	static unsigned long free_pages_now() { return count_free_pages_all(); }
	struct Fixture : DevmodelFixture {
		void TestBody() override {}
	} devmodel;
	platform_device* pdev = nullptr;
	device* dev = nullptr;
};

TEST_F(DmaPool, CreationRules)
{
	struct {
		size_t size, align, boundary;
		bool made;
	} rows[] = {
		{64, 0, 0, true},	 {64, 64, 4096, true},	  {24, 8, 0, true},	  {0, 0, 0, false},
		{0x80000000ul, 0, 0, false}, {0x7fffffff, 0, 0, true}, {64, 24, 0, false}, {64, 8, 32, false},
		{64, 8, 96, false},	 {8, 0, 16, true},	  {10000, 0, 0, true},
	};
	for (auto& r : rows) {
		dma_pool* p = dma_pool_create("rules", dev, r.size, r.align, r.boundary);
		EXPECT_EQ(p != nullptr, r.made) << r.size << " " << r.align << " " << r.boundary;
		dma_pool_destroy(p);
	}
	EXPECT_EQ(dma_pool_create("nodev", nullptr, 64, 0, 0), nullptr);
	EXPECT_FALSE(sysfs_exists("devices/platform/pooldev.0/pools"));
}

// The pools file: header, then "name used total size chunks" per pool.
std::string pool_line(const char* name, size_t used, size_t total, unsigned int size, size_t chunks)
{
	char line[128];
	snprintf(line, sizeof(line), "%-16s %4zu %4zu %4u %2zu\n", name, used, total, size, chunks);
	return line;
}

TEST_F(DmaPool, BlocksWithinBoundaries)
{
	struct {
		size_t size, align, boundary;
		unsigned int block;
		size_t per_chunk;
		std::vector<size_t> first_offsets;
	} rows[] = {
		{24, 8, 0, 24, 170, {0, 24, 48}},
		{48, 0, 64, 48, 64, {0, 64, 128}},
		{8, 0, 0, 16, 256, {0, 16, 32}},  // at least the two free-list words
		{100, 32, 256, 128, 32, {0, 128, 256}},
		{5000, 0, 0, 5000, 1, {0}}, // a chunk of one block
	};
	for (auto& r : rows) {
		dma_pool* p = dma_pool_create("cut", dev, r.size, r.align, r.boundary);
		ASSERT_NE(p, nullptr);
		std::vector<char*> blocks;
		std::vector<dma_addr_t> bus;
		for (size_t i = 0; i < r.first_offsets.size(); i++) {
			dma_addr_t b = 0;
			blocks.push_back(static_cast<char*>(dma_pool_alloc(p, GFP_KERNEL, &b)));
			ASSERT_NE(blocks.back(), nullptr);
			EXPECT_EQ(b, virt_to_phys(blocks.back()));
			bus.push_back(b);
			EXPECT_EQ(static_cast<size_t>(blocks[i] - blocks[0]), r.first_offsets[i]) << r.size << " #" << i;
			if (r.boundary) {
				EXPECT_EQ((b % r.boundary) + r.block <= r.boundary, true);
			}
		}
		// Every row's blocks fit in the first chunk.
		EXPECT_EQ(read_attr(&dev->kobj, "pools"),
			  "poolinfo - 0.1\n" + pool_line("cut", blocks.size(), r.per_chunk, r.block, 1))
			<< r.size;
		for (size_t i = 0; i < blocks.size(); i++)
			dma_pool_free(p, blocks[i], bus[i]);
		dma_pool_destroy(p);
	}
}

TEST_F(DmaPool, FreeListAndZeroing)
{
	dma_pool* p = dma_pool_create("reuse", dev, 64, 0, 0);
	dma_addr_t a_bus, b_bus, c_bus;
	auto* a = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL, &a_bus));
	auto* b = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL, &b_bus));
	memset(a, 0xab, 64);
	dma_pool_free(p, a, a_bus);
	// The last block freed is the next handed out, with its bus address.
	auto* c = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL | __GFP_ZERO, &c_bus));
	EXPECT_EQ(c, a);
	EXPECT_EQ(c_bus, a_bus);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(c[i], 0) << i;
	// init_on_free clears a block as it is freed.
	memset(b, 0xcd, 64);
	init_on_free = true;
	dma_pool_free(p, b, b_bus);
	init_on_free = false;
	for (int i = 16; i < 64; i++) // past the free-list words
		ASSERT_EQ(b[i], 0) << i;
	dma_pool_free(p, c, c_bus);
	dma_pool_destroy(p);
}

TEST_F(DmaPool, PoolsFileWhileDeviceHasPools)
{
	EXPECT_FALSE(sysfs_exists("devices/platform/pooldev.0/pools"));
	dma_pool* one = dma_pool_create("one", dev, 32, 0, 0);
	dma_pool* two = dma_pool_create("a-name-longer-than-thirty-one-characters", dev, 256, 0, 0);
	EXPECT_TRUE(sysfs_exists("devices/platform/pooldev.0/pools"));
	dma_addr_t bus;
	void* block = dma_pool_alloc(one, GFP_KERNEL, &bus);
	EXPECT_EQ(read_attr(&dev->kobj, "pools"), "poolinfo - 0.1\n" +
							  pool_line("a-name-longer-than-thirty-one-c", 0, 0, 256, 0) +
							  pool_line("one", 1, 128, 32, 1));
	dma_pool_destroy(two);
	EXPECT_TRUE(sysfs_exists("devices/platform/pooldev.0/pools"));
	dma_pool_free(one, block, bus);
	dma_pool_destroy(one);
	EXPECT_FALSE(sysfs_exists("devices/platform/pooldev.0/pools"));
}

TEST_F(DmaPool, BusyPoolKeepsItsChunks)
{
	unsigned long before = free_pages_now();
	dma_pool* idle = dma_pool_create("idle", dev, 512, 0, 0);
	dma_addr_t bus;
	dma_pool_free(idle, dma_pool_alloc(idle, GFP_KERNEL, &bus), bus);
	dma_pool_destroy(idle);
	EXPECT_EQ(free_pages_now(), before);
	log_take();
	dma_pool* busy = dma_pool_create("busy", dev, 512, 0, 0);
	void* block = dma_pool_alloc(busy, GFP_KERNEL, &bus);
	ASSERT_NE(block, nullptr);
	dma_pool_destroy(busy);
	EXPECT_NE(log_take().find("pooldev.0: dma_pool_destroy busy busy"), std::string::npos);
	EXPECT_EQ(free_pages_now(), before - 1);
	free_pages(reinterpret_cast<unsigned long>(block), 0); // the test takes the page back
}

TEST_F(DmaPool, ManagedPoolGoesWithTheDevicesResources)
{
	dma_pool* p = dmam_pool_create("managed", dev, 64, 0, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(sysfs_exists("devices/platform/pooldev.0/pools"));
	dmam_pool_destroy(p);
	EXPECT_FALSE(sysfs_exists("devices/platform/pooldev.0/pools"));
	p = dmam_pool_create("managed", dev, 64, 0, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(devres_release_everything(dev), 1);
	EXPECT_FALSE(sysfs_exists("devices/platform/pooldev.0/pools"));
}

} // namespace
