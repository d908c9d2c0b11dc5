// Memory locking and residency over the fault core.
#include "seams.h"
#include "frames.h"

#include <tarvo/errno.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x50000000;

class Locking : public AreaTest {
protected:
	void map(unsigned long addr, unsigned long pages, unsigned long prot = 3, unsigned long extra = 0)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		unsigned long r = mmap_do_mapping(&mm, addr, pages * P, prot, 0x22 | 0x10 | extra, 0, 0, &populate);
		mmap_write_unlock(&mm);
		ASSERT_EQ(r, addr);
	}
	page* page_at(unsigned long addr) { return user_frame_page((user_entry_at(&mm, addr) >> 12) & 0xffffffffffUL); }
	bool mlocked(unsigned long addr)
	{
		page* p = page_at(addr);
		return p && page_test_flag(p, PG_mlocked);
	}
	void touch(unsigned long addr)
	{
		vm_area_struct* a = fault_lock_find_area(&mm, addr, nullptr);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(handle_mm_fault(a, addr, FAULTF_WRITE, nullptr), 0u);
		mmap_read_unlock(&mm);
	}
};

TEST_F(Locking, LockFaultsInAndUnlockReleases)
{
	map(BASE, 8);
	ASSERT_EQ(do_mlock(&mm, BASE + 2 * P + 100, 2 * P, 0), 0) << "an unaligned start takes its page";
	EXPECT_EQ(mm.locked_vm, 3u);
	EXPECT_EQ(mm.area_count, 3);
	for (unsigned long i = 2; i < 5; i++)
		EXPECT_TRUE(mlocked(BASE + i * P)) << i;
	EXPECT_EQ(user_entry_at(&mm, BASE + P), 0u) << "pages outside the range are not faulted";
	ASSERT_EQ(do_munlock(&mm, BASE, 8 * P), 0);
	EXPECT_EQ(mm.locked_vm, 0u);
	EXPECT_EQ(mm.area_count, 3) << "the faulted middle has an anonymous record its neighbours lack: no merge";
	EXPECT_FALSE(mlocked(BASE + 2 * P));
	EXPECT_TRUE(user_entry_at(&mm, BASE + 2 * P) & 1) << "unlocking leaves the pages mapped";
}

TEST_F(Locking, OnFaultLocksOnlyWhatIsTouched)
{
	map(BASE, 4);
	ASSERT_EQ(do_mlock(&mm, BASE, 4 * P, 1), 0);
	EXPECT_EQ(user_entry_at(&mm, BASE), 0u);
	EXPECT_EQ(mm.locked_vm, 4u);
	touch(BASE + P);
	EXPECT_TRUE(mlocked(BASE + P)) << "a page faulted into a locked area is mlocked";
	EXPECT_EQ(do_mlock(&mm, BASE, P, 2), -EINVAL);
}

TEST_F(Locking, HolesLimitsAndPermissions)
{
	map(BASE, 2);
	map(BASE + 3 * P, 2);
	EXPECT_EQ(do_mlock(&mm, BASE, 5 * P, 0), -ENOMEM) << "a hole";
	EXPECT_TRUE(find_vma(&mm, BASE)->vm_flags & vmf::locked) << "the areas before the hole stay locked";
	EXPECT_EQ(mm.locked_vm, 2u);
	ASSERT_EQ(do_munlock(&mm, BASE, 2 * P), 0);

	limits[RLIMIT_MEMLOCK] = {3 * P, 3 * P};
	ASSERT_EQ(do_mlock(&mm, BASE + 3 * P, P, 0), 0);
	EXPECT_EQ(do_mlock(&mm, BASE + 3 * P, 2 * P, 0), 0) << "already locked pages are not counted twice";
	EXPECT_EQ(do_mlock(&mm, BASE, 2 * P, 0), -ENOMEM) << "over the limit";
	limits[RLIMIT_MEMLOCK] = {0, 0};
	EXPECT_EQ(do_mlock(&mm, BASE, P, 0), -EPERM);
	EXPECT_EQ(do_mlockall(&mm, 1), -EPERM);
	limits.clear();
	EXPECT_EQ(do_mlockall(&mm, 4), -EINVAL);
	EXPECT_EQ(do_mlockall(&mm, 0), -EINVAL);
	EXPECT_EQ(do_mlockall(&mm, 8), -EINVAL);
}

TEST_F(Locking, LockAllCurrentAndFuture)
{
	map(BASE, 2);
	map(BASE + 4 * P, 2, 1);
	ASSERT_EQ(do_mlockall(&mm, 1 | 2), 0);
	EXPECT_EQ(mm.locked_vm, 4u);
	EXPECT_TRUE(mlocked(BASE)) << "current areas are faulted in";
	EXPECT_EQ(user_entry_at(&mm, BASE + 4 * P) & 1, 1u);
	map(BASE + 8 * P, 1);
	EXPECT_TRUE(find_vma(&mm, BASE + 8 * P)->vm_flags & vmf::locked) << "future areas start locked";
	EXPECT_EQ(mm.locked_vm, 5u);
	ASSERT_EQ(do_munlockall(&mm), 0);
	EXPECT_EQ(mm.locked_vm, 0u);
	EXPECT_FALSE(mm.default_area_flags & vmf::locked);
	EXPECT_FALSE(mlocked(BASE));
}

TEST_F(Locking, SpecialAreasAreLeftAlone)
{
	map(BASE, 2);
	mmap_write_lock(&mm);
	find_vma(&mm, BASE)->vm_flags |= vmf::io;
	mmap_write_unlock(&mm);
	EXPECT_EQ(do_munlock(&mm, BASE, 2 * P), 0);
	mmap_write_lock(&mm);
	vm_area_struct* a = find_vma(&mm, BASE);
	EXPECT_FALSE(a->vm_flags & vmf::locked);
	mmap_write_unlock(&mm);
	EXPECT_EQ(mm.locked_vm, 0u);
}

TEST_F(Locking, Residency)
{
	map(BASE, 4);
	map(BASE + 5 * P, 1);
	touch(BASE + P);
	touch(BASE + 3 * P);
	unsigned char vec[8];
	memset(vec, 0xee, sizeof(vec));
	ASSERT_EQ(do_mincore(&mm, BASE, 4 * P - 1, vec), 0) << "a partial last page counts";
	EXPECT_EQ(std::vector<unsigned char>(vec, vec + 5), (std::vector<unsigned char>{0, 1, 0, 1, 0xee}));
	EXPECT_EQ(do_mincore(&mm, BASE + 1, P, vec), -EINVAL);
	EXPECT_EQ(do_mincore(&mm, BASE, 6 * P, vec), -ENOMEM) << "a hole";
	EXPECT_EQ(do_mincore(&mm, BASE + 16 * P, P, vec), -ENOMEM) << "beyond the last area";
	EXPECT_EQ(do_mincore(&mm, TASK_SIZE_64, 2 * P, vec), -ENOMEM) << "past the user range";
	memset(vec, 0xee, sizeof(vec));
	EXPECT_EQ(do_mincore(&mm, BASE, 0, vec), 0);
	EXPECT_EQ(vec[0], 0xee) << "length 0 writes nothing";
}

} // namespace
} // namespace mm_vma_test
