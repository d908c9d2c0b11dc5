// Front ends (exact, bulk, fragments), folios, and the descriptor checks
// with their bad-page report.
#include <gtest/gtest.h>

#include <vector>

#include <tarvo/ratelimit.h>

#include "../../../mm/internal.h"
#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

class Front : public buddy_node_test {};

TEST_F(Front, ExactSizeKeepsOnlyWhatIsNeeded)
{
	void* a = alloc_pages_exact(12 * 1024, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	page* p = virt_to_page(a);
	EXPECT_EQ(page_to_frame(p) % 4, 0UL); // an order-2 block
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(page_ref_count(p + i), 1) << i;
	EXPECT_TRUE(is_free_buddy_page(p + 3));
	free_pages_exact(a, 12 * 1024);
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(is_free_buddy_page(p + i)) << i;
}

TEST_F(Front, DirectAddressesRoundTrip)
{
	unsigned long a = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(a, 0UL);
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(reinterpret_cast<unsigned char*>(a)[i], 0);
	EXPECT_EQ(page_address(virt_to_page(a)), reinterpret_cast<void*>(a));
	free_page(a);
	free_pages(0, 3); // ignored
}

TEST_F(Front, BulkFillsOnlyEmptySlots)
{
	node_teardown();
	node_build(default_node()); // bulk works through the per-CPU set
	page* dummy[3];
	for (auto& d : dummy)
		d = alloc_page(GFP_KERNEL);
	page* arr[8] = { dummy[0], dummy[1], dummy[2] };
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	unsigned long before = events[PGALLOC_NORMAL];
	EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, 0, nullptr, 8, nullptr, arr), 8UL);
	all_vm_events(events);
	EXPECT_EQ(events[PGALLOC_NORMAL] - before, 5UL);
	for (int i = 3; i < 8; i++) {
		ASSERT_NE(arr[i], nullptr);
		EXPECT_EQ(page_ref_count(arr[i]), 1);
	}
	EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, 0, nullptr, 8, nullptr, arr), 8UL); // full: nothing
	for (page* p : arr)
		__free_page(p);
}

TEST_F(Front, FragmentsFromOneBigPage)
{
	frag_cache fc = {};
	std::vector<char*> v;
	for (int i = 0; i < 16; i++) {
		char* f = static_cast<char*>(page_frag_alloc(&fc, 2048, GFP_KERNEL));
		ASSERT_NE(f, nullptr);
		v.push_back(f);
	}
	EXPECT_EQ(fc.size, 32768);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(v[i], v[0] - i * 2048) << i; // carved from the top down
	page* head = virt_to_head_page(v[0]);
	EXPECT_EQ(compound_order(head), 3U);
	// Not all freed: the 17th takes a new page.
	for (int i = 0; i < 15; i++)
		page_frag_free(v[i]);
	char* n = static_cast<char*>(page_frag_alloc(&fc, 2048, GFP_KERNEL));
	EXPECT_NE(virt_to_head_page(n), head);
	page_frag_free(v[15]); // the old page goes back now
	EXPECT_TRUE(is_free_buddy_page(head));
	// All freed: the page is reused.
	page* second = virt_to_head_page(n);
	std::vector<char*> w = { n };
	for (int i = 0; i < 15; i++)
		w.push_back(static_cast<char*>(page_frag_alloc(&fc, 2048, GFP_KERNEL)));
	for (char* f : w)
		page_frag_free(f);
	char* again = static_cast<char*>(page_frag_alloc(&fc, 2048, GFP_KERNEL));
	EXPECT_EQ(virt_to_head_page(again), second);
	EXPECT_EQ(again, reinterpret_cast<char*>(page_address(second)) + 32768 - 2048);
	page_frag_free(again);
	page_frag_cache_drain(&fc);
	EXPECT_TRUE(is_free_buddy_page(second));
}

TEST_F(Front, FragmentLargerThanThePageFails)
{
	frag_cache fc = {};
	EXPECT_EQ(page_frag_alloc(&fc, 40000, GFP_KERNEL), nullptr);
	ASSERT_NE(fc.base, nullptr); // the page stays in the cache
	page_frag_cache_drain(&fc);
}

TEST_F(Front, FolioFields)
{
	folio* f2 = folio_alloc(GFP_KERNEL, 2);
	ASSERT_NE(f2, nullptr);
	EXPECT_TRUE(PageHead(&f2->head));
	EXPECT_EQ(folio_order(f2), 2U);
	EXPECT_EQ(f2->nr_pages, 4U);
	EXPECT_EQ(f2->large_mapcount, -1);
	EXPECT_EQ(f2->entire_mapcount, -1);
	EXPECT_EQ(f2->split_queue_link.next, &f2->split_queue_link);
	EXPECT_EQ(page_folio(folio_page(f2, 3)), f2);
	EXPECT_EQ(folio_page(f2, 3)->mapping_word, tail_poison);
	folio_put(f2);
	folio* f1 = folio_alloc(GFP_KERNEL, 1);
	ASSERT_NE(f1, nullptr);
	EXPECT_EQ(f1->nr_pages, 2U);
	folio_put(f1);
}

class BadPage : public Front {
protected:
	void SetUp() override
	{
		Front::SetUp();
		page_checking = true;
		log_take();
	}
	void TearDown() override
	{
		page_checking = false;
		Front::TearDown();
	}
};

TEST_F(BadPage, FlagsAtFreeAreReportedAndThePageIsKept)
{
	page* p = alloc_page(GFP_KERNEL);
	page_set_flag(p, PG_lru);
	page_set_flag(p, PG_mlocked);
	long before = static_cast<long>(global_zone_page_state(NR_FREE_PAGES));
	__free_page(p);
	std::string log = log_take();
	EXPECT_EQ(log.rfind("BUG: Bad page state in process swapper/0  pfn:", 0), 0UL) << log;
	EXPECT_NE(log.find("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set\n"), std::string::npos) << log;
	EXPECT_NE(log.find("<taint 5>"), std::string::npos);
	EXPECT_EQ(static_cast<long>(global_zone_page_state(NR_FREE_PAGES)), before);
	EXPECT_FALSE(is_free_buddy_page(p));
	// mlocked was cleared and counted before the check ran.
	EXPECT_EQ(log.find("mlocked"), std::string::npos);
}

TEST_F(BadPage, PagePoolSignatureWins)
{
	page* p = alloc_page(GFP_KERNEL);
	p->compound_head = pool_signature | (5UL << 7);
	page_set_flag(p, PG_lru);
	__free_page(p);
	std::string log = log_take();
	EXPECT_NE(log.find("page dumped because: page_pool leak\n"), std::string::npos) << log;
}

TEST_F(BadPage, RateLimitSixtyAMinute)
{
	std::vector<page*> pages;
	for (int i = 0; i < 62; i++) {
		page* p = alloc_page(GFP_KERNEL);
		page_set_flag(p, PG_active);
		pages.push_back(p);
	}
	for (int i = 0; i < 60; i++)
		__free_page(pages[i]);
	log_take();
	__free_page(pages[60]);
	EXPECT_EQ(log_take(), "<taint 5>"); // 61st: silent, still tainting
	jiffies += 60 * 100;
	__free_page(pages[61]);
	std::string log = log_take();
	EXPECT_EQ(log.rfind("BUG: Bad page state: 1 messages suppressed\nBUG: Bad page state in process", 0), 0UL) << log;
}

TEST_F(BadPage, DumpText)
{
	page* p = alloc_page(GFP_KERNEL);
	p->index = 0x42;
	dump_page(p, "test");
	std::string log = log_take();
	char want[160];
	snprintf(want, sizeof(want), "page: refcount:1 mapcount:0 mapping:0000000000000000 index:0x42 pfn:%#lx\n",
		 page_to_frame(p));
	EXPECT_EQ(log.substr(0, log.find('\n') + 1), want) << log;
	EXPECT_NE(log.find("raw: "), std::string::npos);
	EXPECT_EQ(log.substr(log.size() - 26), "page dumped because: test\n");
	p->index = 0;
	__free_page(p);
}

} // namespace
