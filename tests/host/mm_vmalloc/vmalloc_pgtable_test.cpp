// The vmalloc window's table walker on tables in test memory: 4 KiB
// entries, 2 MiB and 1 GiB leaves where span, physical alignment, the
// allowed page shift and the processor allow, empty tables replaced by
// leaves, refusals over present entries, and unmapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <asm/direct_map.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>

#include "../../../mm/vmalloc_internal.h"

using namespace tarvo;

namespace {

std::set<unsigned long> tables; // pages handed out and not freed
int invalidations;
unsigned long long mtrr_boundary; // a memory-type change at this physical address (0: none)

} // namespace

namespace tarvo {

alignas(4096) u64 init_top_pgt[PTRS_PER_TABLE];
unsigned long phys_base;
unsigned long page_offset_base; // "physical" = the test's own addresses
pteval_t __default_kernel_pte_mask = ~0ULL;
unsigned int direct_map_size_mask;

unsigned long get_zeroed_page_noprof(gfp_t)
{
	void* p = std::aligned_alloc(4096, 4096);
	std::memset(p, 0, 4096);
	tables.insert(reinterpret_cast<unsigned long>(p));
	return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
	ASSERT_EQ(tables.erase(addr), 1u);
	std::free(reinterpret_cast<void*>(addr));
}

void flush_tlb_kernel_page(unsigned long) { invalidations++; }

bool mtrr_range_uniform(u64 start, u64 end) { return !(mtrr_boundary > start && mtrr_boundary < end); }

} // namespace tarvo

namespace {

constexpr unsigned long base = VMALLOC_START + (3UL << 30); // 1 GiB aligned
constexpr unsigned long MiB = 1UL << 20, GiB = 1UL << 30;
constexpr pteval_t prot = __PAGE_KERNEL;

class VmallocTables : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::memset(init_top_pgt, 0, sizeof(init_top_pgt));
		// The window's top-level entries exist from boot.
		unsigned long pud = get_zeroed_page(GFP_KERNEL);
		init_top_pgt[pgd_index(base)] = pud | _PAGE_TABLE;
		direct_map_size_mask = PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK;
		invalidations = 0;
		mtrr_boundary = 0;
	}
	void TearDown() override
	{
		// Free every table level by level (the walker never frees them).
		auto* pud = reinterpret_cast<u64*>(init_top_pgt[pgd_index(base)] & PTE_PFN_MASK);
		for (unsigned int i = 0; i < PTRS_PER_TABLE; i++) {
			if (!entry_present(pud[i]) || entry_leaf(pud[i]))
				continue;
			auto* pmd = reinterpret_cast<u64*>(pud[i] & PTE_PFN_MASK);
			for (unsigned int j = 0; j < PTRS_PER_TABLE; j++)
				if (entry_present(pmd[j]) && !entry_leaf(pmd[j]))
					free_pages(pmd[j] & PTE_PFN_MASK, 0);
			free_pages(reinterpret_cast<unsigned long>(pmd), 0);
		}
		free_pages(reinterpret_cast<unsigned long>(pud), 0);
		EXPECT_TRUE(tables.empty());
	}
	static unsigned int shift_at(unsigned long a)
	{
		unsigned int s;
		vmap_lookup(a, &s);
		return s;
	}
};

struct Row {
	const char* what;
	unsigned long offset, size, phys;
	unsigned int max_shift, mask;
	unsigned int first_shift, last_shift;
};

TEST_F(VmallocTables, LeafSizeChoice)
{
	const unsigned int both = PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK;
	const Row rows[] = {
		{"4 MiB, huge allowed", 0, 4 * MiB, 0x40000000, 21, both, 21, 21},
		{"4 MiB, small pages asked", 0, 4 * MiB, 0x40000000, 12, both, 12, 12},
		{"4 MiB, no 2 MiB pages", 0, 4 * MiB, 0x40000000, 21, 0, 12, 12},
		{"physical not 2 MiB aligned", 0, 4 * MiB, 0x40001000, 21, both, 12, 12},
		{"virtual not 2 MiB aligned", 4096, 4 * MiB, 0x40001000, 21, both, 12, 12},
		{"2 MiB and a tail", 0, 2 * MiB + 8192, 0x40000000, 21, both, 21, 12},
		// A fresh 1 GiB slot: the one above still holds a middle table.
		{"1 GiB leaf", GiB, GiB, 0x80000000, 30, both, 30, 30},
		{"1 GiB without 1 GiB pages", GiB, GiB, 0x80000000, 30, PG_LEVEL_2M_MASK, 21, 21},
		{"1 GiB at most 2 MiB leaves", GiB, GiB, 0x80000000, 21, both, 21, 21},
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		direct_map_size_mask = r.mask;
		unsigned long a = base + r.offset;
		ASSERT_EQ(vmap_range_map(a, a + r.size, r.phys, prot, r.max_shift), 0);
		EXPECT_EQ(shift_at(a), r.first_shift);
		EXPECT_EQ(shift_at(a + r.size - 4096), r.last_shift);
		EXPECT_EQ(shift_at(a + r.size), 0u);
		// The entry maps the right frame, with the large bit for leaves.
		unsigned int s;
		pteval_t e = vmap_lookup(a + r.size - 4096, &s);
		pteval_t mask = s == 30 ? PUD_LEAF_PFN_MASK : s == 21 ? PMD_LEAF_PFN_MASK : PTE_PFN_MASK;
		unsigned long off = (a + r.size - 4096) & ((1UL << s) - 1);
		EXPECT_EQ((e & mask) + off, r.phys + r.size - 4096);
		EXPECT_EQ(entry_leaf(e), s != 12);
		vmap_range_unmap(a, a + r.size);
		for (unsigned long x = a; x < a + r.size; x += 2 * MiB)
			EXPECT_EQ(shift_at(x), 0u);
	}
}

// A memory-type change inside a 2 MiB piece keeps that piece in 4 KiB
// entries; the others still get leaves.
TEST_F(VmallocTables, RangeRegistersSplitALeaf)
{
	mtrr_boundary = 0x40300000;
	ASSERT_EQ(vmap_range_map(base, base + 4 * MiB, 0x40000000, prot, 21), 0);
	EXPECT_EQ(shift_at(base), 21u);
	EXPECT_EQ(shift_at(base + 2 * MiB), 12u);
	EXPECT_EQ(shift_at(base + 4 * MiB - 4096), 12u);
}

TEST_F(VmallocTables, EmptyTableGivesWayToALeaf)
{
	ASSERT_EQ(vmap_range_map(base, base + 4096, 0x40000000, prot, 12), 0);
	size_t before = tables.size();
	// Still in use: no leaf over it.
	ASSERT_EQ(vmap_range_map(base + 4096, base + 2 * MiB, 0x40201000, prot, 21), 0);
	EXPECT_EQ(shift_at(base + 4096), 12u);
	vmap_range_unmap(base, base + 2 * MiB);
	// Empty now: the table is freed and the slot becomes a leaf.
	ASSERT_EQ(vmap_range_map(base, base + 2 * MiB, 0x40400000, prot, 21), 0);
	EXPECT_EQ(shift_at(base), 21u);
	EXPECT_EQ(tables.size(), before - 1);
	EXPECT_EQ(invalidations, 1);
	vmap_range_unmap(base, base + 2 * MiB);
}

TEST_F(VmallocTables, PresentEntriesRefused)
{
	ASSERT_EQ(vmap_range_map(base, base + 2 * 4096, 0x40000000, prot, 12), 0);
	EXPECT_EQ(vmap_range_map(base + 4096, base + 2 * 4096, 0x50000000, prot, 12), -EBUSY);
	ASSERT_EQ(vmap_range_map(base + 2 * MiB, base + 4 * MiB, 0x40200000, prot, 21), 0);
	EXPECT_EQ(vmap_range_map(base + 2 * MiB, base + 2 * MiB + 4096, 0x40000000, prot, 12), -EBUSY);
	vmap_range_unmap(base, base + 4 * MiB);
	// The 4 KiB PAT bit moves to bit 12 in a leaf.
	ASSERT_EQ(vmap_range_map(base, base + 2 * MiB, 0x40000000, prot | _PAGE_PAT, 21), 0);
	unsigned int s;
	pteval_t e = vmap_lookup(base, &s);
	EXPECT_TRUE(e & _PAGE_PAT_LARGE);
	EXPECT_TRUE(e & _PAGE_PSE);
	vmap_range_unmap(base, base + 2 * MiB);
}

} // namespace
