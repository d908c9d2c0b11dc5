// The layout of a new address space and the free-range search.
#include "seams.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MIB = 1UL << 20;

TEST(Layout, BasesFromTheStackLimit)
{
	struct {
		const char* name;
		unsigned long stack_limit;
		int legacy;
		unsigned long search_base, bottom_up_base;
		bool top_down;
	} rows[] = {
		{"8 MiB stack: the minimum gap of 128 MiB", 8 * MIB, 0, 0x7ffff7fff000UL, 0x2aaaaaaab000UL, true},
		{"unlimited stack: the sum wraps, the maximum gap", ~0UL, 0, 0x155555556000UL, 0x2aaaaaaab000UL, true},
		{"1 GiB stack: the gap follows the limit", 1024 * MIB, 0, 0x7fffbfeff000UL, 0x2aaaaaaab000UL, true},
		{"legacy layout: both bases at a third", 8 * MIB, 1, 0x2aaaaaaab000UL, 0x2aaaaaaab000UL, false},
	};
	for (auto& r : rows) {
		SCOPED_TRACE(r.name);
		mm_struct mm{};
		mm_record_init(&mm);
		legacy_va_layout = r.legacy;
		layout_choose(&mm, r.stack_limit);
		legacy_va_layout = 0;
		EXPECT_EQ(mm.search_base, r.search_base);
		EXPECT_EQ(mm.bottom_up_base, r.bottom_up_base);
		EXPECT_EQ((mm.flags >> mmf::top_down) & 1, r.top_down ? 1u : 0u);
	}
	EXPECT_EQ(layout_random_pages(), 0u) << "a task that does not randomise";
}

TEST(Layout, PlacementHints)
{
	EXPECT_FALSE(placement_hint_ok(0x7fffffffe000UL, 0x2000, TASK_SIZE_64)) << "crosses the task size";
	EXPECT_TRUE(placement_hint_ok(0x7ffffffef000UL, 0x10000, TASK_SIZE_64));
	EXPECT_FALSE(placement_hint_ok(0x1000, TASK_SIZE_64, TASK_SIZE_64));
}

class FreeRange : public AreaTest {
protected:
	void place(unsigned long addr, unsigned long len, unsigned long extra = 0)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		unsigned long r = mmap_do_mapping(&mm, addr, len, 3, 0x22 | 0x10 | extra, 0, 0, &populate);
		mmap_write_unlock(&mm);
		ASSERT_EQ(r, addr);
	}
	long search(bool top_down, unsigned long len, unsigned long lower, unsigned long upper, unsigned long mask = 0,
		    unsigned long offset = 0)
	{
		free_range_request req{top_down ? FREE_RANGE_TOPDOWN : 0, len, lower, upper, mask, offset, 0};
		return static_cast<long>(free_range_search(&mm, &req));
	}
};

TEST_F(FreeRange, LowestAndHighestGaps)
{
	place(0x100000, 4 * P);
	place(0x106000, 4 * P); // a two-page hole at 0x104000
	place(0x200000, 4 * P);
	struct {
		const char* name;
		bool top_down;
		unsigned long len, lower, upper, mask, offset;
		long want;
	} rows[] = {
		{"lowest: the first hole that fits", false, 2 * P, 0x100000, 0x300000, 0, 0, 0x104000},
		{"lowest: too small a hole is skipped", false, 3 * P, 0x100000, 0x300000, 0, 0, 0x10a000},
		{"lowest: aligned to 64 KiB", false, P, 0x100000, 0x300000, 0xffff, 0, 0x110000},
		{"lowest: aligned with an offset", false, P, 0x100000, 0x300000, 0xffff, 0x3000, 0x113000},
		{"lowest: the lower bound rises to mmap_min_addr", false, P, 0, 0x100000, 0, 0, 0x1000},
		{"highest: just below the upper bound", true, 2 * P, 0x100000, 0x300000, 0, 0, 0x2fe000},
		{"highest: a hole that fits exactly", true, 0xf6000, 0x100000, 0x200000, 0, 0, 0x10a000},
		{"highest: rounded down to the alignment", true, P, 0x100000, 0x2fe800, 0xffff, 0, 0x2f0000},
		{"no room", false, 0x200000, 0x100000, 0x300000, 0, 0, -ENOMEM},
		{"a length that wraps with the alignment", true, ~0UL - 2, 0x100000, 0x300000, 0xffff, 0, -ENOMEM},
	};
	for (auto& r : rows)
		EXPECT_EQ(search(r.top_down, r.len, r.lower, r.upper, r.mask, r.offset), r.want) << r.name;
}

TEST_F(FreeRange, StackGuardGapIsKeptFree)
{
	// A stack area at 0x400000 guards the megabyte below it.
	place(0x400000, 4 * P, 0x100);
	EXPECT_EQ(search(true, P, 0x100000, 0x800000), 0x7ff000) << "above the stack is free";
	EXPECT_EQ(search(true, P, 0x100000, 0x404000), 0x2ff000L) << "below: under the guard gap";
	EXPECT_EQ(search(false, 0x100000, 0x300000, 0x800000), 0x404000L)
		<< "the gap up to the stack is shorter than its guard";
}

} // namespace
} // namespace mm_vma_test
