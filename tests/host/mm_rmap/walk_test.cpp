// The callback walker over holes, areas, huge leaves and bad entries, and
// the mapped-entry search across two leaf tables.
#include <string>
#include <vector>

#include "rmap_fixture.h"

#include <tarvo/errno.h>
#include <tarvo/pagewalk.h>

#include "../x86_mm/log_capture.h"

using namespace tarvo;

namespace mm_rmap_test {
namespace {

constexpr unsigned long TABLE_SPAN = 512 * P;

struct walk_log {
	std::vector<std::string> events;
	int stop_at_entry = -1; // return value 7 at that page entry
	int page_entries = 0;
};

walk_log* log_of(table_walk_state* w) { return static_cast<walk_log*>(w->private_data); }

std::string hex(unsigned long v)
{
	char b[32];
	snprintf(b, sizeof b, "%lx", v);
	return b;
}

int on_hole(unsigned long addr, unsigned long next, int depth, table_walk_state* w)
{
	log_of(w)->events.push_back("hole " + std::to_string(depth) + " " + hex(addr) + "-" + hex(next));
	return 0;
}

int on_page(u64* entry, unsigned long addr, unsigned long, table_walk_state* w)
{
	walk_log* l = log_of(w);
	if (*entry)
		l->events.push_back("page " + hex(addr));
	if (l->page_entries++ == l->stop_at_entry)
		return 7;
	return 0;
}

int on_middle(u64* entry, unsigned long addr, unsigned long, table_walk_state* w)
{
	if (*entry & 0x80)
		log_of(w)->events.push_back("huge " + hex(addr));
	return 0;
}

const table_walk_ops page_ops = {nullptr, nullptr, nullptr, on_middle, on_page, on_hole};

// The middle-level entry of addr (its upper tables exist).
u64* mid_entry_for_test(mm_struct* m, unsigned long addr)
{
	constexpr u64 pfn = 0x000ffffffffff000ULL;
	u64* upper = table_at(m->pgd[(addr >> 39) & 511] & pfn);
	u64* middle = table_at(upper[(addr >> 30) & 511] & pfn);
	return &middle[(addr >> 21) & 511];
}

class Walks : public RmapTest {
protected:
	walk_log run(unsigned long start, unsigned long end, int expect = 0, int stop_at = -1)
	{
		walk_log l;
		l.stop_at_entry = stop_at;
		mmap_read_lock(&mm);
		EXPECT_EQ(table_walk_range(&mm, start, end, &page_ops, &l), expect);
		mmap_read_unlock(&mm);
		return l;
	}
};

TEST_F(Walks, HolesOutsideAreasAndEmptyTablesInside)
{
	map_anon(&mm, BASE + 2 * P, 2);
	map_anon(&mm, BASE + 8 * P, 1);
	write_fault(&mm, BASE + 3 * P);
	walk_log l = run(BASE, BASE + 10 * P);
	EXPECT_EQ(l.events, (std::vector<std::string>{
		"hole -1 40000000-40002000", "page 40003000", "hole -1 40004000-40008000", "hole -1 40009000-4000a000"}));
	EXPECT_EQ(l.page_entries, 3) << "every slot of a mapped leaf table in an area, empty ones too";

	mmap_read_lock(&mm);
	EXPECT_EQ(table_walk_range(&mm, BASE, BASE, &page_ops, nullptr), -EINVAL);
	mmap_read_unlock(&mm);
}

TEST_F(Walks, APositiveResultEndsTheWalkAndPfnmapAreasAreHoles)
{
	vm_area_struct* a = map_anon(&mm, BASE, 4);
	for (unsigned long i = 0; i < 4; i++)
		write_fault(&mm, BASE + i * P);
	walk_log l = run(BASE, BASE + 4 * P, 7, 1);
	EXPECT_EQ(l.page_entries, 2) << "the callback's value ends the walk";

	mmap_write_lock(&mm);
	a->vm_flags |= vmf::pfnmap;
	mmap_write_unlock(&mm);
	l = run(BASE, BASE + 4 * P);
	EXPECT_EQ(l.events, (std::vector<std::string>{"hole -1 40000000-40004000"}));
	EXPECT_EQ(l.page_entries, 0);
	mmap_write_lock(&mm);
	a->vm_flags &= ~vmf::pfnmap;
	mmap_write_unlock(&mm);
}

TEST_F(Walks, AHugeLeafIsSeenButNotDescendedAndABadMiddleEntryIsCleared)
{
	map_anon(&mm, BASE, 1024);
	write_fault(&mm, BASE);
	// The middle entry of the second 2 MiB: a huge leaf planted by hand.
	u64* next_mid = mid_entry_for_test(&mm, BASE + TABLE_SPAN);
	ASSERT_NE(next_mid, nullptr);
	*next_mid = (0x200000ULL) | 0x80 | 0x67;
	walk_log l = run(BASE, BASE + 2 * TABLE_SPAN);
	EXPECT_EQ(l.events, (std::vector<std::string>{"page 40000000", "huge 40200000"}));
	// The mapped-entry search steps over the leaf.
	vm_area_struct* a = find_vma(&mm, BASE);
	mapped_entry_search s{0, ~0UL >> 13, a->page_offset, a, BASE};
	unsigned int found = 0;
	while (mapped_entry_next(&s))
		found++;
	EXPECT_EQ(found, 1u);
	*next_mid = 0;

	// A middle entry with flags a table entry never has is corrupted.
	*next_mid = 0x1000 | 0x1 | 0x10;
	{
		LogCapture log;
		l = run(BASE + TABLE_SPAN, BASE + 2 * TABLE_SPAN);
		EXPECT_TRUE(log.has("mm/pgtable-generic:54: bad pmd")) << log.text();
		EXPECT_EQ(*next_mid, 0u) << "cleared";
		EXPECT_EQ(l.events, (std::vector<std::string>{"hole 3 40200000-40400000"}));
	}
	LogCapture again;
	run(BASE + TABLE_SPAN, BASE + 2 * TABLE_SPAN);
	EXPECT_FALSE(again.has("bad pmd")) << "a second walk finds an empty entry";
}

TEST_F(Walks, MappedEntrySearchCrossesIntoTheNextLeafTable)
{
	vm_area_struct* a = map_anon(&mm, BASE, 1024);
	write_fault(&mm, BASE + TABLE_SPAN - P);
	write_fault(&mm, BASE + TABLE_SPAN);
	const unsigned long f1 = frame_of(user_entry_at(&mm, BASE + TABLE_SPAN - P));
	const unsigned long f2 = frame_of(user_entry_at(&mm, BASE + TABLE_SPAN));
	mapped_entry_search s{};
	s.first_frame = std::min(f1, f2);
	s.frame_count = std::max(f1, f2) - s.first_frame + 1;
	s.area = a;
	// The frames' range starts at the first of the two pages.
	s.page_offset = a->page_offset + 511;
	s.address = BASE + 511 * P;
	std::vector<unsigned long> found;
	while (mapped_entry_next(&s)) {
		EXPECT_NE(s.lock, nullptr) << "an entry is returned locked";
		found.push_back(s.address);
	}
	EXPECT_EQ(s.lock, nullptr);
	EXPECT_EQ(found, (std::vector<unsigned long>{BASE + TABLE_SPAN - P, BASE + TABLE_SPAN}));
}

} // namespace
} // namespace mm_rmap_test
