// A randomised run of allocations and frees of every order on several
// simulated CPUs, then a walk of every free list.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../../mm/internal.h"
#include "mm_node.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace mm_test;

namespace {

struct held {
	page* p;
	unsigned int order;
	unsigned char tag;
};

void run(bool pagesets, unsigned int seed)
{
	node_options o = default_node();
	o.pagesets = pagesets;
	node_build(o);
	pcp_drain_all(nullptr, true);
	unsigned long free_before = count_free_pages(zone_of(ZONE_DMA)) + count_free_pages(zone_of(ZONE_DMA32)) +
				    count_free_pages(zone_of(ZONE_NORMAL));
	std::mt19937 rng(seed);
	std::vector<held> live;
	const gfp_t kinds[] = { GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_DMA32,
				GFP_DMA, GFP_ATOMIC, GFP_KERNEL | __GFP_COMP, GFP_HIGHUSER_MOVABLE };
	for (int step = 0; step < 20000; step++) {
		tarvo_host::set_current_cpu(rng() % 4);
		if (live.empty() || rng() % 100 < 55) {
			unsigned int order = rng() % 100 < 70 ? rng() % 4 : rng() % 11;
			gfp_t gfp = kinds[rng() % 8] | __GFP_NOWARN;
			page* p = alloc_pages(gfp, order);
			if (!p)
				continue;
			unsigned char tag = static_cast<unsigned char>(rng());
			for (unsigned long i = 0; i < (1UL << order); i++)
				*static_cast<unsigned char*>(page_address(p + i)) = tag;
			live.push_back({ p, order, tag });
		} else {
			size_t i = rng() % live.size();
			held h = live[i];
			live[i] = live.back();
			live.pop_back();
			for (unsigned long k = 0; k < (1UL << h.order); k++)
				ASSERT_EQ(*static_cast<unsigned char*>(page_address(h.p + k)), h.tag) << "overlapping blocks";
			__free_pages(h.p, h.order);
		}
		if (step % 5000 == 0) {
			ASSERT_EQ(check_free_lists(), "") << "step " << step;
		}
	}
	ASSERT_EQ(check_free_lists(), "");
	for (const held& h : live)
		__free_pages(h.p, h.order);
	tarvo_host::set_current_cpu(0);
	pcp_drain_all(nullptr, true);
	EXPECT_EQ(check_free_lists(), "");
	unsigned long free_after = count_free_pages(zone_of(ZONE_DMA)) + count_free_pages(zone_of(ZONE_DMA32)) +
				   count_free_pages(zone_of(ZONE_NORMAL));
	EXPECT_EQ(free_after, free_before);
	node_teardown();
}

TEST(Random, AllocFreeWithPerCpuSets)
{
	for (unsigned int seed : { 1u, 2u, 3u })
		run(true, seed);
}

TEST(Random, AllocFreeOnTheBootSet) { run(false, 7); }

} // namespace
