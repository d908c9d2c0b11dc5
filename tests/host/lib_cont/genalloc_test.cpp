// General-purpose pool allocator: unit rounding, placement functions,
// owners and physical addresses.
#include <gtest/gtest.h>

#include <vector>

#include "warn_capture.h"

#include <tarvo/genalloc.h>

using namespace tarvo;

namespace {

struct Pool {
	gen_pool* pool;
	explicit Pool(int order) : pool(gen_pool_create(order, -1)) {}
	~Pool() { gen_pool_destroy(pool); }
};

} // namespace

TEST(Genalloc, UnitsAndAvail)
{
	Pool p(5);
	ASSERT_EQ(gen_pool_add_virt(p.pool, 0x10000, 0x9000000, 4096, -1), 0);
	EXPECT_EQ(gen_pool_size(p.pool), 4096u);
	unsigned long a = gen_pool_alloc(p.pool, 33);
	EXPECT_EQ(a, 0x10000u);
	EXPECT_EQ(gen_pool_avail(p.pool), 4096u - 64);
	unsigned long b = gen_pool_alloc(p.pool, 1);
	EXPECT_EQ(b, 0x10040u);
	EXPECT_EQ(gen_pool_alloc(p.pool, 0), 0u);
	EXPECT_EQ(gen_pool_alloc(p.pool, 8192), 0u); // larger than any chunk
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, b + 4), 0x9000044u);
	EXPECT_EQ(gen_pool_virt_to_phys(p.pool, 0x20000), static_cast<phys_addr_t>(-1));
	EXPECT_TRUE(gen_pool_has_addr(p.pool, 0x10000, 4096));
	EXPECT_FALSE(gen_pool_has_addr(p.pool, 0x10000, 4097));
	EXPECT_TRUE(gen_pool_has_addr(p.pool, 0x10fff, 0));
	gen_pool_free(p.pool, a, 33);
	gen_pool_free(p.pool, b, 1);
	EXPECT_EQ(gen_pool_avail(p.pool), 4096u);
}

TEST(Genalloc, ChunksNewestFirstWithOwners)
{
	Pool p(4);
	int owner1, owner2;
	ASSERT_EQ(gen_pool_add_owner(p.pool, 0x1000, 0, 256, -1, &owner1), 0);
	ASSERT_EQ(gen_pool_add_owner(p.pool, 0x8000, 0, 64, -1, &owner2), 0);
	void* owner = nullptr;
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 64, gen_pool_first_fit, nullptr, &owner), 0x8000u);
	EXPECT_EQ(owner, &owner2);
	EXPECT_EQ(gen_pool_alloc_algo_owner(p.pool, 16, gen_pool_first_fit, nullptr, &owner), 0x1000u);
	EXPECT_EQ(owner, &owner1);
	gen_pool_free_owner(p.pool, 0x1000, 16, &owner);
	EXPECT_EQ(owner, &owner1);
	gen_pool_free(p.pool, 0x8000, 64);
	int count = 0;
	gen_pool_for_each_chunk(p.pool, [](gen_pool*, pool_chunk*, void* d) { ++*static_cast<int*>(d); }, &count);
	EXPECT_EQ(count, 2);
}

TEST(Genalloc, PlacementFunctions)
{
	Pool p(4);
	ASSERT_EQ(gen_pool_add_virt(p.pool, 0x10080, 0x80, 4096, -1), 0);

	std::vector<std::pair<unsigned long, size_t>> taken;
	genpool_data_align align = {256};
	for (int i = 0; i < 4; i++) {
		unsigned long a = gen_pool_alloc_algo(p.pool, 16, gen_pool_first_fit_align, &align);
		ASSERT_NE(a, 0u);
		EXPECT_EQ(a % 256, 0u) << std::hex << a;
		taken.emplace_back(a, 16);
	}

	genpool_data_fixed fixed = {0x40};
	EXPECT_EQ(gen_pool_alloc_algo(p.pool, 16, gen_pool_fixed_alloc, &fixed), 0x100c0u);
	taken.emplace_back(0x100c0u, 16);
	EXPECT_EQ(gen_pool_alloc_algo(p.pool, 16, gen_pool_fixed_alloc, &fixed), 0u); // occupied
	fixed.offset = 0x41;
	WarnCapture w;
	EXPECT_EQ(gen_pool_alloc_algo(p.pool, 16, gen_pool_fixed_alloc, &fixed), 0u);
	expect_warned(w, 1, "");

	unsigned long o = gen_pool_alloc_algo(p.pool, 48, gen_pool_first_fit_order_align, nullptr);
	EXPECT_EQ(((o - 0x10080) >> 4) % 4, 0u); // 3 units aligned to 4
	taken.emplace_back(o, 48);
	for (auto& [addr, size] : taken)
		gen_pool_free(p.pool, addr, size);
	EXPECT_EQ(gen_pool_avail(p.pool), 4096u);
}

TEST(Genalloc, BestFitPrefersTheSmallestHole)
{
	Pool p(0);
	ASSERT_EQ(gen_pool_add(p.pool, 0x100, 16, -1), 0);
	// Fill everything, then open a 5-unit hole at 1 and a 2-unit hole at 10.
	ASSERT_EQ(gen_pool_alloc(p.pool, 16), 0x100u);
	gen_pool_free(p.pool, 0x101, 5);
	gen_pool_free(p.pool, 0x10a, 2);
	gen_pool_set_algo(p.pool, gen_pool_best_fit, nullptr);
	EXPECT_EQ(gen_pool_alloc(p.pool, 2), 0x10au);
	EXPECT_EQ(gen_pool_alloc(p.pool, 3), 0x101u);
	EXPECT_EQ(gen_pool_alloc(p.pool, 3), 0u);
	gen_pool_set_algo(p.pool, nullptr, nullptr);
	EXPECT_EQ(p.pool->placement, gen_pool_first_fit);
	EXPECT_EQ(gen_pool_alloc(p.pool, 2), 0x104u);
	gen_pool_free(p.pool, 0x100, 16);
}

TEST(Genalloc, DmaForms)
{
	Pool p(3);
	ASSERT_EQ(gen_pool_add_virt(p.pool, reinterpret_cast<unsigned long>(new char[512]), 0x5000, 512, -1), 0);
	dma_addr_t dma = 0;
	auto* m = static_cast<char*>(gen_pool_dma_zalloc(p.pool, 100, &dma));
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(dma, 0x5000u);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(m[i], 0);
	EXPECT_EQ(gen_pool_dma_alloc(nullptr, 8, &dma), nullptr);
	void* aligned = gen_pool_dma_alloc_align(p.pool, 8, &dma, 64);
	EXPECT_EQ(reinterpret_cast<unsigned long>(aligned) % 64, 0u);
	gen_pool_free(p.pool, reinterpret_cast<unsigned long>(m), 100);
	gen_pool_free(p.pool, reinterpret_cast<unsigned long>(aligned), 8);
	gen_pool_for_each_chunk(p.pool, [](gen_pool*, pool_chunk* c, void*) {
		delete[] reinterpret_cast<char*>(c->first_addr);
	}, nullptr);
}
