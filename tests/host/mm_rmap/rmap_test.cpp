// Anonymous records across fork, split, move and unlink, and the reverse
// walk that finds every entry mapping a page.
#include <set>
#include <utility>

#include "rmap_fixture.h"

#include <tarvo/pagewalk.h>

using namespace tarvo;

namespace mm_rmap_test {
namespace {

using mapping_set = std::set<std::pair<mm_struct*, unsigned long>>;

// Every entry that maps the page, found through the reverse map.
mapping_set mappings_of(page* p)
{
	mapping_set found;
	rmap_walk_request req{};
	req.walk_arg = &found;
	req.visit_area = [](page* pg, vm_area_struct* area, unsigned long address, void* arg) {
		mapped_entry_search s{user_page_frame(pg), 1, pg->index, area, address};
		while (mapped_entry_next(&s))
			static_cast<mapping_set*>(arg)->insert({area->mm, s.address});
		return true;
	};
	folio_reverse_walk(p, &req);
	return found;
}

TEST_F(RmapTest, ForkTwiceLinksThreeRecordsAndNewPagesGoToTheYoungest)
{
	vm_area_struct* a = map_anon(&mm, BASE, 4);
	write_fault(&mm, BASE);
	ASSERT_NE(a->anon, nullptr);
	EXPECT_EQ(anon_chain_count(a), 1u);
	mm_struct child{}, grandchild{};
	fork_into(&mm, &child);
	vm_area_struct* c = find_vma(&child, BASE);
	EXPECT_EQ(anon_chain_count(c), 2u);
	ASSERT_NE(c->anon, a->anon);
	EXPECT_EQ(c->anon->family_root, a->anon);
	EXPECT_EQ(c->anon->forked_from, a->anon);
	fork_into(&child, &grandchild);
	vm_area_struct* g = find_vma(&grandchild, BASE);
	EXPECT_EQ(anon_chain_count(g), 3u) << "root, child's and its own";
	EXPECT_EQ(g->anon->family_root, a->anon);
	EXPECT_EQ(g->anon->forked_from, c->anon);

	write_fault(&grandchild, BASE + P);
	EXPECT_EQ(page_anon_record(page_at(&grandchild, BASE + P)), g->anon);
	write_fault(&grandchild, BASE);
	EXPECT_EQ(page_anon_record(page_at(&grandchild, BASE)), g->anon) << "a copy-on-write copy";
	EXPECT_EQ(mappings_of(page_at(&mm, BASE)), (mapping_set{{&mm, BASE}, {&child, BASE}}));

	// The oldest goes first: its record lives on for the descendants.
	mm_exit_areas(&mm);
	EXPECT_EQ(mappings_of(page_at(&child, BASE)), (mapping_set{{&child, BASE}}));
	mm_exit_areas(&grandchild);
	mm_exit_areas(&child);
	mm_record_init(&mm);
	ASSERT_EQ(mm_pgd_alloc(&mm), 0);
}

TEST_F(RmapTest, WalkFindsEveryMappingAfterForkSplitAndMove)
{
	map_anon(&mm, BASE, 8);
	for (unsigned long i = 0; i < 8; i++)
		write_fault(&mm, BASE + i * P);
	page* p = page_at(&mm, BASE + 5 * P);
	mm_struct child{};
	fork_into(&mm, &child);
	EXPECT_EQ(mappings_of(p), (mapping_set{{&mm, BASE + 5 * P}, {&child, BASE + 5 * P}}));

	// A protection change splits the child's area in three; each part
	// finds its pages.
	ASSERT_EQ(mprotect_range(&child, BASE + 4 * P, 2 * P, 1), 0);
	EXPECT_EQ(anon_chain_count(find_vma(&child, BASE + 4 * P)), 2u) << "a split clones the chains";
	EXPECT_EQ(mappings_of(p), (mapping_set{{&mm, BASE + 5 * P}, {&child, BASE + 5 * P}}));
	EXPECT_EQ(mappings_of(page_at(&mm, BASE + 7 * P)), (mapping_set{{&mm, BASE + 7 * P}, {&child, BASE + 7 * P}}));

	// Moving the parent's area keeps its pages' offsets: found at the new place.
	constexpr unsigned long MOVED = 0x50000000;
	EXPECT_EQ(do_mremap(&mm, BASE, 8 * P, 8 * P, 1 | 2, MOVED), MOVED);
	EXPECT_EQ(mappings_of(p), (mapping_set{{&mm, MOVED + 5 * P}, {&child, BASE + 5 * P}}));

	// Unmapping the child's middle leaves the parent's entry alone.
	mmap_write_lock(&child);
	ASSERT_EQ(unmap_user_range(&child, BASE + 4 * P, 2 * P, false), 0);
	mmap_write_unlock(&child);
	EXPECT_EQ(mappings_of(p), (mapping_set{{&mm, MOVED + 5 * P}}));
	mm_exit_areas(&child);
}

TEST_F(RmapTest, ReferencesAreCountedOnceAndLockedAreasReported)
{
	map_anon(&mm, BASE, 2);
	write_fault(&mm, BASE);
	mm_struct child{};
	fork_into(&mm, &child);
	page* p = page_at(&mm, BASE);
	// The parent's entry was young; the child's copy starts old.
	unsigned long flags = 0;
	EXPECT_EQ(folio_collect_references(p, false, &flags), 1);
	EXPECT_TRUE(flags & vmf::write);
	EXPECT_EQ(folio_collect_references(p, false, &flags), 0) << "the accessed bits were cleared";
	EXPECT_EQ(flags, 0u);

	// Read-only, so that locking faults the page in without copying it.
	ASSERT_EQ(mprotect_range(&child, BASE, 2 * P, 1), 0);
	ASSERT_EQ(do_mlock(&child, BASE, P, 0), 0);
	EXPECT_EQ(folio_collect_references(p, false, &flags), 0);
	EXPECT_TRUE(flags & vmf::locked) << "reclaim must not evict a page a locked area maps";
	mm_exit_areas(&child);
}

TEST_F(RmapTest, UnlinkingTheLastAreaFreesTheFamily)
{
	map_anon(&mm, BASE, 2);
	write_fault(&mm, BASE);
	mm_struct child{};
	fork_into(&mm, &child);
	anon_vma* root = find_vma(&mm, BASE)->anon;
	EXPECT_EQ(root->refs, 2) << "its tree and the child record";
	EXPECT_EQ(root->child_count, 2u) << "itself and the child record";
	mm_exit_areas(&child);
	EXPECT_EQ(root->refs, 1);
	EXPECT_EQ(root->child_count, 1u);
	// The fixture's teardown checks that nothing is left allocated.
}

// ---- The interval trees by page offset ------------------------------------------------------

struct FileTree : ::testing::Test {
	vm_area_struct areas[4]{};
	rb_tree_root_cached root = RB_ROOT_CACHED;
	void set(int i, unsigned long pgoff, unsigned long pages)
	{
		areas[i].start = 0x1000000UL * (i + 1);
		areas[i].end = areas[i].start + pages * P;
		areas[i].page_offset = pgoff;
	}
	std::vector<int> query(unsigned long first, unsigned long last)
	{
		std::vector<int> out;
		for (vm_area_struct* a = file_area_tree_first(&root, first, last); a; a = file_area_tree_next(a, first, last))
			out.push_back(static_cast<int>(a - areas));
		return out;
	}
};

TEST_F(FileTree, EqualStartsInInsertionOrderAndGapsFindNothing)
{
	set(0, 10, 5);  // [10, 14]
	set(1, 10, 5);  // a forked copy of 0
	set(2, 30, 10); // [30, 39]
	set(3, 10, 2);  // [10, 11]
	file_area_tree_insert(&areas[0], &root);
	file_area_tree_insert(&areas[2], &root);
	file_area_tree_insert(&areas[3], &root);
	file_area_tree_insert_after(&areas[1], &areas[0], &root);
	EXPECT_EQ(query(0, 100), (std::vector<int>{0, 1, 3, 2}));
	EXPECT_EQ(query(12, 12), (std::vector<int>{0, 1}));
	EXPECT_EQ(query(15, 29), (std::vector<int>{})) << "between two areas' ranges";
	EXPECT_EQ(query(39, 50), (std::vector<int>{2}));

	file_area_tree_remove(&areas[0], &root);
	file_area_tree_remove(&areas[1], &root);
	file_area_tree_remove(&areas[3], &root);
	EXPECT_EQ(query(0, 29), (std::vector<int>{})) << "the cached leftmost moved on";
	EXPECT_EQ(query(0, 30), (std::vector<int>{2}));
}

} // namespace
} // namespace mm_rmap_test
