// Boot memory blocks: array edits, flags, allocation, growth, reserve_mem=.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../mm/internal.h"
#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

struct region {
	phys_addr_t base, size;
	u32 flags;
	bool operator==(const region& o) const { return base == o.base && size == o.size && flags == o.flags; }
};

std::vector<region> regions(const memblock_type& t)
{
	std::vector<region> v;
	for (unsigned long i = 0; i < t.cnt; i++)
		v.push_back({ t.regions[i].base, t.regions[i].size, t.regions[i].flags });
	return v;
}

std::string show(const std::vector<region>& v)
{
	std::string s;
	char buf[80];
	for (const region& r : v) {
		snprintf(buf, sizeof(buf), "[%#llx+%#llx f%u] ", static_cast<unsigned long long>(r.base),
			 static_cast<unsigned long long>(r.size), r.flags);
		s += buf;
	}
	return s;
}

class Memblock : public ::testing::Test {
protected:
	void SetUp() override { mm_reset_for_test(); }
	void TearDown() override
	{
		if (arena) {
			munmap(arena, arena_size);
			page_offset_base = PAGE_OFFSET;
		}
		mm_reset_for_test();
	}
	// Backs physical [0, size) with host memory, for operations that write
	// through the direct mapping.
	void back(size_t size)
	{
		arena_size = size;
		arena = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		page_offset_base = reinterpret_cast<unsigned long>(arena);
	}
	void* arena = nullptr;
	size_t arena_size = 0;
};

TEST_F(Memblock, EditsTable)
{
	struct op {
		char kind; // a add, r reserve, x remove, f free, m mark mirror
		phys_addr_t base, size;
	};
	struct row {
		const char* name;
		std::vector<op> ops;
		bool memory; // check memory, else reserved
		std::vector<region> want;
	} rows[] = {
		{ "overlapping reserves merge", { { 'r', 0x1000, 0x2000 }, { 'r', 0x2000, 0x2000 } }, false,
		  { { 0x1000, 0x3000, 0 } } },
		{ "adjacent adds merge", { { 'a', 0x1000, 0x1000 }, { 'a', 0x2000, 0x1000 } }, true, { { 0x1000, 0x2000, 0 } } },
		{ "disjoint stay apart", { { 'a', 0x1000, 0x1000 }, { 'a', 0x3000, 0x1000 } }, true,
		  { { 0x1000, 0x1000, 0 }, { 0x3000, 0x1000, 0 } } },
		{ "add over two regions fills the gaps only",
		  { { 'a', 0x1000, 0x1000 }, { 'a', 0x3000, 0x1000 }, { 'm', 0x1000, 0x1000 }, { 'm', 0x3000, 0x1000 },
		    { 'a', 0x0, 0x5000 } },
		  true,
		  { { 0x0, 0x1000, 0 }, { 0x1000, 0x1000, MEMBLOCK_MIRROR }, { 0x2000, 0x1000, 0 },
		    { 0x3000, 0x1000, MEMBLOCK_MIRROR }, { 0x4000, 0x1000, 0 } } },
		{ "removing the middle splits", { { 'a', 0x0, 0x10000 }, { 'x', 0x4000, 0x2000 } }, true,
		  { { 0x0, 0x4000, 0 }, { 0x6000, 0xa000, 0 } } },
		{ "freeing all leaves an empty array", { { 'r', 0x1000, 0x1000 }, { 'f', 0x0, 0x10000 } }, false, {} },
		{ "size zero does nothing", { { 'a', 0x1000, 0 } }, true, {} },
		{ "mirror mark splits and keeps order", { { 'a', 0x0, 0x4000 }, { 'm', 0x1000, 0x1000 } }, true,
		  { { 0x0, 0x1000, 0 }, { 0x1000, 0x1000, MEMBLOCK_MIRROR }, { 0x2000, 0x2000, 0 } } },
		{ "size capped at the top", { { 'a', ~0ULL - 0xfff, 0x10000 } }, true, { { ~0ULL - 0xfff, 0xfff, 0 } } },
	};
	for (const row& r : rows) {
		mm_reset_for_test();
		for (const op& o : r.ops) {
			int ret = 0;
			switch (o.kind) {
			case 'a': ret = memblock_add(o.base, o.size); break;
			case 'r': ret = memblock_reserve(o.base, o.size); break;
			case 'x': ret = memblock_remove(o.base, o.size); break;
			case 'f': ret = memblock_phys_free(o.base, o.size); break;
			case 'm': ret = memblock_mark_mirror(o.base, o.size); break;
			}
			EXPECT_EQ(ret, 0) << r.name;
		}
		const memblock_type& t = r.memory ? memblock.memory : memblock.reserved;
		EXPECT_EQ(show(regions(t)), show(r.want)) << r.name;
		phys_addr_t total = 0;
		for (const region& g : r.want)
			total += g.size;
		EXPECT_EQ(t.total_size, total) << r.name;
		if (!t.cnt) {
			EXPECT_TRUE(t.regions[0].base == 0 && t.regions[0].size == 0) << r.name;
		}
	}
}

TEST_F(Memblock, TopDownAndBottomUpAllocation)
{
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 64 * MiB - 4096);
	EXPECT_EQ(memblock_phys_alloc(8192, 1 * MiB), 63 * MiB);
	memblock_set_current_limit(32 * MiB);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 32 * MiB - 4096);
	memblock.bottom_up = true;
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 4096UL); // never page 0
	EXPECT_EQ(memblock_phys_alloc(100, 0), 8192UL);	    // alignment 0 means 64
	EXPECT_EQ(memblock_phys_alloc(64, 64), 8192UL + 128);
	EXPECT_TRUE(memblock_is_reserved(4096));
	EXPECT_FALSE(memblock_is_reserved(0));
}

TEST_F(Memblock, PageZeroIsNeverHandedOut)
{
	ASSERT_EQ(memblock_add(0, 0x2000), 0);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0x1000UL);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0UL);
}

TEST_F(Memblock, FreeRangesBothWays)
{
	ASSERT_EQ(memblock_add(0x0, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x20000, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x2000, 0x1000), 0);
	ASSERT_EQ(memblock_reserve(0xf000, 0x12000), 0);
	std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, rev;
	for (bool reverse : { false, true }) {
		memblock_free_iter it = { 0, MEMBLOCK_NONE, reverse, false };
		phys_addr_t s, e;
		while (memblock_next_free_range(&it, &s, &e))
			(reverse ? rev : fwd).push_back({ s, e });
	}
	std::vector<std::pair<phys_addr_t, phys_addr_t>> want = { { 0x0, 0x2000 }, { 0x3000, 0xf000 }, { 0x21000, 0x30000 } };
	EXPECT_EQ(fwd, want);
	std::reverse(want.begin(), want.end());
	EXPECT_EQ(rev, want);
}

TEST_F(Memblock, ArraysDoubleOnceGrowthIsAllowed)
{
	back(64 * MiB);
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	memblock_enable_growth();
	for (unsigned int i = 0; i < 300; i++)
		ASSERT_EQ(memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0) << i;
	EXPECT_EQ(memblock.reserved.max, 512UL);
	// 300 reservations plus the array's own storage.
	EXPECT_EQ(memblock.reserved.cnt, 301UL);
	for (unsigned int i = 0; i < 300; i++)
		EXPECT_TRUE(memblock_is_reserved(0x100000 + i * 0x2000)) << i;
}

TEST_F(Memblock, CannotResizeBeforeGrowthIsAllowed)
{
	EXPECT_DEATH(
		{
			for (unsigned int i = 0; i < 129; i++)
				(void)memblock_reserve(0x100000 + i * 0x2000, 0x1000);
		},
		"memblock: cannot resize reserved array");
}

TEST_F(Memblock, ReserveMemParameter)
{
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	char a[] = "1M:4096:trace";
	EXPECT_EQ(reserve_mem_parse(a), 1);
	phys_addr_t start = 0, size = 0;
	EXPECT_EQ(reserve_mem_find_by_name("trace", &start, &size), 1);
	EXPECT_EQ(size, 1 * MiB);
	EXPECT_EQ(start % 4096, 0UL);
	EXPECT_TRUE(memblock_is_reserved(start));
	char b[] = "1M:4096:trace";
	EXPECT_EQ(reserve_mem_parse(b), -16);
	char c[] = "1M:4096:0123456789abcdef";
	EXPECT_EQ(reserve_mem_parse(c), -22);
	char d[] = "0:4096:zero";
	EXPECT_EQ(reserve_mem_parse(d), -22);
	char e[] = "1M:4096:   ";
	EXPECT_EQ(reserve_mem_parse(e), -22);
	char f[] = "1M-4096:x";
	EXPECT_EQ(reserve_mem_parse(f), -22);
	EXPECT_EQ(reserve_mem_parse(nullptr), -22);
	EXPECT_EQ(reserve_mem_find_by_name("none", &start, &size), 0);
}

TEST_F(Memblock, CapMemoryRange)
{
	ASSERT_EQ(memblock_add(0, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x20000, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x1000, 0x30000), 0);
	memblock_cap_memory_range(0x8000, 0x20000);
	EXPECT_EQ(show(regions(memblock.memory)), show({ { 0x8000, 0x8000, 0 }, { 0x20000, 0x8000, 0 } }));
	EXPECT_EQ(show(regions(memblock.reserved)), show({ { 0x8000, 0x20000, 0 } }));
}

TEST_F(Memblock, AllocationAfterStartUpIsRefused)
{
	ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
	memblock_handed_over = true;
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0UL);
	EXPECT_EQ(memblock_reserved_size(), 0UL);
}

} // namespace
