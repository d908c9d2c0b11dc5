// Resizing and moving mappings over the fault core, and msync's checks.
#include <cstring>

#include "seams.h"
#include "frames.h"

#include <tarvo/errno.h>
#include <tarvo/mm_fault.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x70000000;
constexpr unsigned long MAYMOVE = 1, FIXED = 2, DONTUNMAP = 4;

class Remap : public AreaTest {
protected:
	void map(unsigned long addr, unsigned long pages, unsigned long prot = 3)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		unsigned long r = mmap_do_mapping(&mm, addr, pages * P, prot, 0x22 | 0x10, 0, 0, &populate);
		mmap_write_unlock(&mm);
		ASSERT_EQ(r, addr);
	}
	void fill(unsigned long addr, unsigned long pages)
	{
		ASSERT_EQ(madvise_common(&mm, addr, pages * P, 23), 0);
		for (unsigned long i = 0; i < pages; i++)
			*bytes(addr + i * P) = static_cast<unsigned char>(0x40 + i);
	}
	unsigned char* bytes(unsigned long addr)
	{
		page* p = user_frame_page((user_entry_at(&mm, addr) >> 12) & 0xffffffffffUL);
		return p ? static_cast<unsigned char*>(user_page_address(p)) : nullptr;
	}
	long remap(unsigned long old, unsigned long old_len, unsigned long new_len, unsigned long flags,
		   unsigned long to = 0)
	{
		return static_cast<long>(do_mremap(&mm, old, old_len, new_len, flags, to));
	}
	long committed() { return percpu_counter_sum(&committed_pages); }
};

TEST_F(Remap, ShrinkAndGrowInPlace)
{
	map(BASE, 8);
	fill(BASE, 8);
	EXPECT_EQ(remap(BASE, 8 * P, 4 * P, 0), static_cast<long>(BASE));
	EXPECT_EQ(mm.total_vm, 4u);
	EXPECT_EQ(committed(), 4);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 4);
	EXPECT_EQ(remap(BASE, 4 * P, 10 * P, 0), static_cast<long>(BASE));
	EXPECT_EQ(mm.area_count, 1);
	EXPECT_EQ(find_vma(&mm, BASE)->end, BASE + 10 * P);
	EXPECT_EQ(committed(), 10);
	EXPECT_EQ(*bytes(BASE + 3 * P), 0x43);
	EXPECT_EQ(remap(BASE, 10 * P, 10 * P, 0), static_cast<long>(BASE)) << "equal lengths";
}

TEST_F(Remap, MoveWhenTheNeighbourIsInTheWay)
{
	map(BASE, 4);
	map(BASE + 4 * P, 1, 1);
	fill(BASE, 4);
	EXPECT_EQ(remap(BASE, 4 * P, 8 * P, 0), -ENOMEM) << "no room in place, no move allowed";
	const long to = remap(BASE, 4 * P, 8 * P, MAYMOVE);
	ASSERT_GT(to, 0);
	ASSERT_NE(to, static_cast<long>(BASE));
	const unsigned long n = static_cast<unsigned long>(to);
	EXPECT_EQ(find_vma_intersection(&mm, BASE, BASE + 4 * P), nullptr) << "the old range is gone";
	for (unsigned long i = 0; i < 4; i++)
		ASSERT_TRUE(bytes(n + i * P) && *bytes(n + i * P) == 0x40 + i) << "pages move with their entries";
	EXPECT_EQ(bytes(n + 5 * P), nullptr);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 4);
	EXPECT_EQ(mm.total_vm, 9u);
	EXPECT_EQ(committed(), 8) << "the moved area is charged for its new size only";
	EXPECT_EQ(find_vma(&mm, n)->page_offset, BASE / P) << "the offset moves with the pages";
	EXPECT_EQ(frames_test::live_pages(), 4);
}

TEST_F(Remap, FixedAndDontUnmapMoves)
{
	map(BASE, 4);
	fill(BASE, 4);
	EXPECT_EQ(remap(BASE, 4 * P, 4 * P, MAYMOVE | FIXED, BASE + 2 * P), -EINVAL) << "overlapping ranges";
	map(BASE + 64 * P, 2);
	ASSERT_EQ(remap(BASE, 2 * P, 2 * P, MAYMOVE | FIXED, BASE + 64 * P), static_cast<long>(BASE + 64 * P))
		<< "a fixed move replaces what is there";
	EXPECT_EQ(*bytes(BASE + 65 * P), 0x41);
	EXPECT_EQ(find_vma(&mm, BASE)->start, BASE + 2 * P) << "the rest of the old area stays";
	EXPECT_EQ(committed(), 4);

	EXPECT_EQ(remap(BASE + 2 * P, 2 * P, 4 * P, MAYMOVE | DONTUNMAP), -EINVAL) << "lengths differ";
	const long to = remap(BASE + 2 * P, 2 * P, 2 * P, MAYMOVE | DONTUNMAP);
	ASSERT_GT(to, 0);
	EXPECT_EQ(*bytes(static_cast<unsigned long>(to) + P), 0x43);
	EXPECT_NE(vma_lookup(&mm, BASE + 2 * P), nullptr) << "the old range stays mapped";
	EXPECT_EQ(user_entry_at(&mm, BASE + 2 * P), 0u) << "and empty";
	EXPECT_EQ(committed(), 6);
}

TEST_F(Remap, LockedMovesCountTheirPagesOnce)
{
	map(BASE, 2);
	ASSERT_EQ(do_mlock(&mm, BASE, 2 * P, 0), 0);
	const long to = remap(BASE, 2 * P, 2 * P, MAYMOVE | DONTUNMAP);
	ASSERT_GT(to, 0);
	EXPECT_TRUE(find_vma(&mm, static_cast<unsigned long>(to))->vm_flags & vmf::locked);
	EXPECT_FALSE(find_vma(&mm, BASE)->vm_flags & vmf::locked) << "the old range is unlocked";
	EXPECT_EQ(mm.locked_vm, 2u) << "the moved pages are counted once";
	const long moved = remap(static_cast<unsigned long>(to), 2 * P, 4 * P, MAYMOVE | FIXED, BASE + 32 * P);
	ASSERT_EQ(moved, static_cast<long>(BASE + 32 * P));
	EXPECT_EQ(mm.locked_vm, 4u);
}

TEST_F(Remap, Refusals)
{
	map(BASE, 4);
	EXPECT_EQ(remap(BASE, P, 2 * P, 8), -EINVAL) << "unknown flag";
	EXPECT_EQ(remap(BASE, P, 2 * P, FIXED, BASE + 32 * P), -EINVAL) << "fixed without maymove";
	EXPECT_EQ(remap(BASE + 1, P, 2 * P, 0), -EINVAL);
	EXPECT_EQ(remap(BASE, P, 0, 0), -EINVAL);
	EXPECT_EQ(remap(BASE, 0, P, MAYMOVE), -EINVAL) << "duplicating a private mapping";
	EXPECT_EQ(remap(BASE + 16 * P, P, 2 * P, 0), -EFAULT) << "no area";
	EXPECT_EQ(remap(BASE, 8 * P, 16 * P, 0), -EFAULT) << "old range past the area";
	EXPECT_EQ(remap(BASE, P, P, MAYMOVE | FIXED, 0xffff888000000000UL), -EINVAL) << "a kernel target";
	ASSERT_EQ(do_mseal(&mm, BASE, 4 * P, 0), 0);
	EXPECT_EQ(remap(BASE, 4 * P, 2 * P, 0), -EPERM);
}

TEST_F(Remap, MsyncChecks)
{
	map(BASE, 2);
	map(BASE + 3 * P, 2);
	EXPECT_EQ(do_msync(&mm, BASE, 5 * P, 1), -ENOMEM) << "MS_ASYNC over a hole";
	EXPECT_EQ(do_msync(&mm, BASE, 5 * P, 4), -ENOMEM) << "MS_SYNC over a hole, after the areas";
	EXPECT_EQ(do_msync(&mm, BASE, 2 * P, 4), 0);
	EXPECT_EQ(do_msync(&mm, BASE, P, 5), -EINVAL);
	EXPECT_EQ(do_msync(&mm, BASE, P, 8), -EINVAL);
	EXPECT_EQ(do_msync(&mm, BASE + 1, P, 4), -EINVAL);
	EXPECT_EQ(do_msync(&mm, BASE, 0, 4), 0);
	ASSERT_EQ(do_mlock(&mm, BASE, 2 * P, 1), 0);
	EXPECT_EQ(do_msync(&mm, BASE, P, 2), -EBUSY) << "MS_INVALIDATE on locked memory";
}

} // namespace
} // namespace mm_vma_test
