// Memory advice over the area tree and the fault core.
#include "seams.h"
#include "frames.h"

#include <tarvo/errno.h>
#include <tarvo/mm_fault.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x60000000;

class Advice : public AreaTest {
protected:
	void map(unsigned long addr, unsigned long pages, unsigned long prot = 3)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		unsigned long r = mmap_do_mapping(&mm, addr, pages * P, prot, 0x22 | 0x10, 0, 0, &populate);
		mmap_write_unlock(&mm);
		ASSERT_EQ(r, addr);
	}
	bool present(unsigned long addr) { return user_entry_at(&mm, addr) & 1; }
};

TEST_F(Advice, ArgumentsAndUnknownValues)
{
	map(BASE, 4);
	for (int bad : {-1, 5, 6, 7, 12, 14, 15, 25, 100})
		EXPECT_EQ(madvise_common(&mm, BASE, P, bad), -EINVAL) << bad;
	EXPECT_EQ(madvise_common(&mm, BASE + 1, P, 4), -EINVAL);
	EXPECT_EQ(madvise_common(&mm, BASE, 0, 4), 0);
	EXPECT_EQ(madvise_common(&mm, BASE, ~0UL - 10, 4), -EINVAL) << "rounds past the top";
	EXPECT_EQ(madvise_common(&mm, BASE + 16 * P, P, 0), -ENOMEM) << "no area";
}

TEST_F(Advice, DontNeedDiscardsAroundHoles)
{
	map(BASE, 2);
	map(BASE + 3 * P, 2);
	ASSERT_EQ(madvise_common(&mm, BASE, 5 * P, 23), 0 - ENOMEM) << "populating over a hole";
	ASSERT_EQ(madvise_common(&mm, BASE, 2 * P, 23), 0);
	ASSERT_EQ(madvise_common(&mm, BASE + 3 * P, 2 * P, 23), 0);
	EXPECT_TRUE(present(BASE) && present(BASE + 4 * P));
	EXPECT_EQ(madvise_common(&mm, BASE, 5 * P, 4), -ENOMEM) << "the mapped parts go, the hole reports";
	EXPECT_FALSE(present(BASE));
	EXPECT_FALSE(present(BASE + 4 * P));
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	EXPECT_EQ(mm.area_count, 2) << "the areas stay";
}

TEST_F(Advice, LockedSealedAndSpecialAreas)
{
	map(BASE, 2);
	ASSERT_EQ(do_mlock(&mm, BASE, 2 * P, 0), 0);
	EXPECT_EQ(madvise_common(&mm, BASE, 2 * P, 4), -EINVAL) << "DONTNEED on locked memory";
	EXPECT_EQ(madvise_common(&mm, BASE, 2 * P, 24), 0) << "DONTNEED_LOCKED";
	EXPECT_FALSE(present(BASE));
	EXPECT_EQ(madvise_common(&mm, BASE, 2 * P, 20), -EINVAL) << "COLD on locked memory";
	ASSERT_EQ(do_munlock(&mm, BASE, 2 * P), 0);

	map(BASE + 4 * P, 2, 1);
	ASSERT_EQ(do_mseal(&mm, BASE + 4 * P, 2 * P, 0), 0);
	EXPECT_EQ(madvise_common(&mm, BASE + 4 * P, 2 * P, 4), -EPERM) << "discarding sealed read-only memory";
	EXPECT_EQ(madvise_common(&mm, BASE + 4 * P, 2 * P, 2), 0) << "a hint is allowed";
	EXPECT_EQ(madvise_common(&mm, BASE + 4 * P, 2 * P, 23), -EINVAL) << "populate-write of read-only memory";
	EXPECT_EQ(madvise_common(&mm, BASE + 4 * P, P, 9), -EPERM);
	EXPECT_EQ(madvise_common(&mm, BASE, P, 9), -EINVAL) << "REMOVE without a file";
	EXPECT_EQ(madvise_common(&mm, BASE, P, 8), 0) << "FREE on anonymous memory";
}

TEST_F(Advice, FlagAdviceSplitsAndMerges)
{
	map(BASE, 8);
	ASSERT_EQ(madvise_common(&mm, BASE + 2 * P, 2 * P, 10), 0);
	EXPECT_EQ(mm.area_count, 3);
	EXPECT_TRUE(find_vma(&mm, BASE + 2 * P)->vm_flags & vmf::dontcopy);
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 11), 0);
	EXPECT_EQ(mm.area_count, 1) << "DOFORK over all: one area again";
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 1), 0);
	EXPECT_TRUE(find_vma(&mm, BASE)->vm_flags & vmf::randread);
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 2), 0);
	EXPECT_EQ(find_vma(&mm, BASE)->vm_flags & (vmf::randread | vmf::seqread), vmf::seqread);
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 18), 0);
	EXPECT_TRUE(find_vma(&mm, BASE)->vm_flags & vmf::wipeonfork);
	mmap_write_lock(&mm);
	find_vma(&mm, BASE)->vm_flags |= vmf::shared;
	mmap_write_unlock(&mm);
	EXPECT_EQ(madvise_common(&mm, BASE, P, 18), -EINVAL) << "WIPEONFORK on shared memory";
	mmap_write_lock(&mm);
	find_vma(&mm, BASE)->vm_flags &= ~vmf::shared;
	mmap_write_unlock(&mm);
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 16), 0);
	ASSERT_EQ(madvise_common(&mm, BASE, 8 * P, 17), 0);
	EXPECT_FALSE(find_vma(&mm, BASE)->vm_flags & vmf::dontdump);
}

} // namespace
} // namespace mm_vma_test
