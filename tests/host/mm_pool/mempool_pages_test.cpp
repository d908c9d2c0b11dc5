// Page-order element functions over the real page allocator on a simulated
// node: the reserve holds whole blocks of the pool's order and gives them
// back to the buddy lists when destroyed.
#include <gtest/gtest.h>

#include <tarvo/mempool.h>
#include <tarvo/page.h>

#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

class PagePool : public buddy_node_test {
protected:
	static unsigned long free_pages_now() { return count_free_pages_all(); }
};

TEST_F(PagePool, ReserveHoldsBlocksOfThePoolsOrder)
{
	for (unsigned int order : { 0u, 2u, 5u }) {
		unsigned long before = free_pages_now();
		mempool* pool = mempool_create_node_noprof(4, mempool_alloc_pages, mempool_free_pages,
							   reinterpret_cast<void*>(static_cast<long>(order)), GFP_KERNEL,
							   NUMA_NO_NODE);
		ASSERT_NE(pool, nullptr);
		EXPECT_EQ(free_pages_now(), before - (4UL << order)) << order;
		for (int i = 0; i < 4; i++) {
			auto* p = static_cast<page*>(pool->reserve_stack[i]);
			EXPECT_EQ(page_to_frame(p) % (1UL << order), 0UL);
			EXPECT_EQ(page_ref_count(p), 1);
		}
		page* extra[6];
		for (page*& p : extra) {
			p = static_cast<page*>(mempool_alloc(pool, GFP_KERNEL));
			ASSERT_NE(p, nullptr);
		}
		for (page* p : extra)
			mempool_free(p, pool);
		EXPECT_EQ(pool->reserve_count, 4);
		mempool_destroy(pool);
		EXPECT_EQ(free_pages_now(), before) << order;
	}
}

} // namespace
