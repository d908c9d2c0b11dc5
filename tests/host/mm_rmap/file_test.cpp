// The reverse map of file pages: areas linked into their file's tree by
// page offset, the walk, cleaning before write-back, and unmapping a file
// range with and without the private copies.
#include <cstring>
#include <set>
#include <utility>

#include "rmap_fixture.h"

#include <tarvo/fs/file.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/pagemap.h>
#include <tarvo/pagewalk.h>

using namespace tarvo;

namespace mm_rmap_test {
int folios_dirtied;
}

// The page cache is not under test: dirtying a folio is counted.
namespace tarvo {
bool folio_mark_dirty(folio*)
{
	mm_rmap_test::folios_dirtied++;
	return true;
}
} // namespace tarvo

namespace mm_rmap_test {
namespace {

constexpr u64 E_RW = 0x2;
constexpr u64 E_DIRTY = 0x40;

// A file of 16 pages in arena memory, its pages in a mapping of its own.
struct test_file {
	address_space mapping{};
	file f{};
	page* pages[16] = {};
};
test_file* current_file;

vm_fault_t file_fault(fault_request* fr)
{
	page*& p = current_file->pages[fr->page_offset % 16];
	if (!p) {
		p = user_page_alloc(true);
		if (!p)
			return VM_FAULT_OOM;
		p->mapping = &current_file->mapping;
		p->index = fr->page_offset;
	}
	user_page_get(p);
	fr->hook_page = p;
	return 0;
}

const vm_operations_struct file_ops{.fault = file_fault};

class FileRmap : public RmapTest {
protected:
	test_file tf;
	mm_struct other{};
	void SetUp() override
	{
		RmapTest::SetUp();
		init_rwsem(&tf.mapping.i_mmap_rwsem);
		tf.mapping.mmap_tree = RB_ROOT_CACHED;
		tf.f.f_data_mapping = &tf.mapping;
		current_file = &tf;
		mm_record_init(&other);
		ASSERT_EQ(mm_pgd_alloc(&other), 0);
	}
	void TearDown() override
	{
		mm_exit_areas(&other);
		mm_exit_areas(&mm);
		EXPECT_EQ(tf.mapping.mmap_tree.root.node, nullptr) << "every area left its file's tree";
		for (page*& p : tf.pages)
			if (p) {
				p->mapping = nullptr;
				user_page_put(p);
			}
		RmapTest::TearDown();
	}
	vm_area_struct* map_file(mm_struct* m, unsigned long addr, unsigned long pages, unsigned long pgoff,
				 unsigned long flags)
	{
		mmap_write_lock(m);
		vm_area_struct* a = vma_alloc_for_mm(m);
		a->start = addr;
		a->end = addr + pages * P;
		a->page_offset = pgoff;
		a->vm_flags = flags;
		a->vm_ops = &file_ops;
		a->backing = &tf.f;
		a->entry_protection = vm_get_page_prot(flags);
		EXPECT_EQ(area_link_new(m, a), 0);
		area_pages_account(m, flags, static_cast<long>(pages));
		mmap_write_unlock(m);
		return a;
	}
	void fault(mm_struct* m, unsigned long addr, u32 flags)
	{
		vm_area_struct* a = fault_lock_find_area(m, addr, nullptr);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(handle_mm_fault(a, addr, flags, nullptr), 0u);
		mmap_read_unlock(m);
	}
	std::set<std::pair<mm_struct*, unsigned long>> areas_of(page* p)
	{
		std::set<std::pair<mm_struct*, unsigned long>> found;
		rmap_walk_request req{};
		req.walk_arg = &found;
		req.visit_area = [](page*, vm_area_struct* area, unsigned long address, void* arg) {
			static_cast<std::set<std::pair<mm_struct*, unsigned long>>*>(arg)->insert({area->mm, address});
			return true;
		};
		folio_reverse_walk(p, &req);
		return found;
	}
};

constexpr unsigned long SHARED_RW = vmf::read | vmf::write | vmf::shared | vmf::mayread | vmf::maywrite |
				    vmf::mayshare;
constexpr unsigned long PRIVATE_RW = vmf::read | vmf::write | vmf::mayread | vmf::maywrite;

TEST_F(FileRmap, WalkFindsEveryAreaMappingTheOffsetAcrossSplits)
{
	map_file(&mm, BASE, 8, 0, SHARED_RW);
	map_file(&other, BASE + 64 * P, 4, 4, PRIVATE_RW); // offsets 4..7
	fault(&mm, BASE + 5 * P, 0);
	fault(&other, BASE + 65 * P, 0);
	page* p = tf.pages[5];
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(areas_of(p), (std::set<std::pair<mm_struct*, unsigned long>>{{&mm, BASE + 5 * P},
										  {&other, BASE + 65 * P}}));
	// A split moves offsets under the tree: both parts stay findable.
	ASSERT_EQ(mprotect_range(&mm, BASE + 4 * P, P, 1), 0);
	EXPECT_EQ(areas_of(p), (std::set<std::pair<mm_struct*, unsigned long>>{{&mm, BASE + 5 * P},
										  {&other, BASE + 65 * P}}));
	fault(&mm, BASE + P, 0);
	EXPECT_EQ(areas_of(tf.pages[1]), (std::set<std::pair<mm_struct*, unsigned long>>{{&mm, BASE + P}}));
}

TEST_F(FileRmap, CleaningWriteProtectsSharedEntriesOnly)
{
	map_file(&mm, BASE, 4, 0, SHARED_RW);
	map_file(&other, BASE, 4, 0, vmf::read | vmf::mayread | vmf::maywrite);
	fault(&mm, BASE + 2 * P, FAULTF_WRITE);
	fault(&other, BASE + 2 * P, 0);
	page* p = tf.pages[2];
	EXPECT_EQ(user_entry_at(&mm, BASE + 2 * P) & (E_RW | E_DIRTY), E_RW | E_DIRTY);
	mm_vma_test::tlb_flushes.clear();
	EXPECT_EQ(folio_mkclean(p), 1) << "the private read-only mapping is not visited";
	EXPECT_EQ(user_entry_at(&mm, BASE + 2 * P) & (E_RW | E_DIRTY), 0u);
	EXPECT_EQ(mm_vma_test::tlb_flushes.size(), 1u) << "the writable entry was flushed";
	EXPECT_EQ(folio_mkclean(p), 0) << "nothing left to clean";
}

TEST_F(FileRmap, UnmappingAFileRangeKeepsPrivateCopiesUnlessAsked)
{
	map_file(&mm, BASE, 8, 0, SHARED_RW);
	map_file(&other, BASE, 8, 0, PRIVATE_RW);
	for (unsigned long i = 0; i < 8; i++) {
		fault(&mm, BASE + i * P, 0);
		fault(&other, BASE + i * P, 0);
	}
	fault(&other, BASE + 3 * P, FAULTF_WRITE); // a private copy of page 3
	page* copy = page_at(&other, BASE + 3 * P);
	ASSERT_TRUE(page_is_anon(copy));

	unmap_mapping_range(&tf.mapping, 2 * P, 3 * P, 0); // pages 2..4
	for (unsigned long i = 0; i < 8; i++) {
		const bool gone = i >= 2 && i <= 4;
		EXPECT_EQ(user_entry_at(&mm, BASE + i * P) == 0, gone) << i;
		EXPECT_EQ(user_entry_at(&other, BASE + i * P) == 0, gone && i != 3) << i;
	}
	EXPECT_EQ(tf.pages[2]->mapcount, -1);

	unmap_mapping_range(&tf.mapping, 3 * P, 0, 1); // to the end, with the copies
	EXPECT_EQ(user_entry_at(&other, BASE + 3 * P), 0u);
	EXPECT_EQ(user_entry_at(&other, BASE + 7 * P), 0u);
	EXPECT_NE(user_entry_at(&other, BASE + P), 0u);
}

TEST_F(FileRmap, ReclaimUnmapsFilePagesButNotLockedOrSwapBackedOnes)
{
	map_file(&mm, BASE, 4, 0, SHARED_RW);
	map_file(&other, BASE, 4, 0, vmf::read | vmf::mayread | vmf::maywrite);
	fault(&mm, BASE + P, FAULTF_WRITE);
	fault(&other, BASE + P, 0);
	page* p = tf.pages[1];
	EXPECT_EQ(page_ref_count(p), 3);
	folios_dirtied = 0;
	folio_unmap_all(p, 0);
	EXPECT_EQ(p->mapcount, -1) << "unmapped everywhere";
	EXPECT_EQ(page_ref_count(p), 1) << "only the cache's reference is left";
	EXPECT_EQ(user_entry_at(&mm, BASE + P), 0u);
	EXPECT_EQ(user_entry_at(&other, BASE + P), 0u);
	EXPECT_EQ(folios_dirtied, 1) << "the dirty entry dirtied the folio";
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);

	// A locked area keeps its entry and locks the page.
	fault(&other, BASE + 2 * P, 0);
	ASSERT_EQ(do_mlock(&other, BASE + 2 * P, P, 0), 0);
	folio_unmap_all(tf.pages[2], 0);
	EXPECT_NE(user_entry_at(&other, BASE + 2 * P), 0u);
	EXPECT_TRUE(page_test_flag(tf.pages[2], PG_mlocked));
	folio_unmap_all(tf.pages[2], UNMAP_IGNORE_LOCKED);
	EXPECT_EQ(user_entry_at(&other, BASE + 2 * P), 0u) << "unless locked areas are to be ignored";

	// An anonymous page needs a swap slot, and there is no swap.
	map_anon(&mm, BASE + 64 * P, 1);
	write_fault(&mm, BASE + 64 * P);
	page* anon = page_at(&mm, BASE + 64 * P);
	folio_unmap_all(anon, 0);
	EXPECT_EQ(page_at(&mm, BASE + 64 * P), anon);
	EXPECT_EQ(anon->mapcount, 0);
}

} // namespace
} // namespace mm_rmap_test
