// The change-page-attribute engine over tables built in an arena: splits
// of large leaves and their counters, aliases in the direct mapping and
// the kernel image, the fixed protections and the W^X report.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <asm/direct_map.h>
#include <asm/set_memory.h>
#include <tarvo/page.h>
#include "log_capture.h"
#include "tarvo_host.h"

extern "C" {
unsigned long phys_base = 0;
alignas(4096) tarvo::u64 init_top_pgt[PTRS_PER_TABLE];
}

namespace tarvo {

unsigned long page_offset_base;
mem_section** mem_section_roots;
unsigned long direct_pages_count[3];

namespace {

// "Physical" memory for tables: the arena sits at physical 0, so __va()
// of a table's address is the arena page.
constexpr unsigned int ARENA_PAGES = 512; // 2 MiB, so the direct mapping is aligned
u64* arena;
unsigned int arena_used;
std::vector<unsigned long> flushed;
int full_flushes;

// Layout of the fake machine: RAM [0, 64 MiB) in the direct mapping with
// 2 MiB leaves, the image at physical 16 MiB (text 16-18 MiB, read-only
// data 18-20 MiB) in the image mapping.
constexpr u64 RAM_END = 64ULL << 20;
constexpr u64 IMAGE_PHYS = 16ULL << 20, IMAGE_END = 22ULL << 20;
constexpr pteval_t LARGE_RW_NX = 0x80000000000001e3ULL; // present rw accessed dirty large global nx
constexpr pteval_t LARGE_RX = 0x1a1;			 // present accessed large global: executable

unsigned long dm(u64 phys) { return page_offset_base + phys; }
unsigned long image(u64 phys) { return __START_KERNEL_map + phys; }

u64* table_page()
{
	EXPECT_LT(arena_used, ARENA_PAGES);
	u64* t = arena + static_cast<size_t>(arena_used++) * PTRS_PER_TABLE;
	memset(t, 0, PAGE_SIZE);
	return t;
}

u64* next_level(u64* entry)
{
	if (!*entry)
		*entry = __pa(table_page()) | _KERNPG_TABLE;
	return static_cast<u64*>(__va(*entry & PTE_PFN_MASK));
}

u64* middle_entry(unsigned long va)
{
	u64* pud = next_level(&init_top_pgt[pgd_index(va)]);
	return &next_level(&pud[pud_index(va)])[pmd_index(va)];
}

void map_large(unsigned long va, u64 phys, pteval_t prot) { *middle_entry(va) = phys | prot; }

void map_4k(unsigned long va, u64 phys, pteval_t prot) { next_level(middle_entry(va))[pte_index(va)] = phys | prot; }

pteval_t leaf_of(unsigned long va, int* level)
{
	u64* e = lookup_address(va, level);
	return e ? *e : 0;
}

class SetMemory : public ::testing::Test {
protected:
	void SetUp() override
	{
		arena = static_cast<u64*>(aligned_alloc(PMD_SIZE, ARENA_PAGES * PAGE_SIZE));
		page_offset_base = reinterpret_cast<unsigned long>(arena);
		arena_used = 1; // physical 0 stays unused
		memset(init_top_pgt, 0, sizeof(init_top_pgt));
		__supported_pte_mask = ~0ULL;
		// The arena itself sits inside RAM's first 2 MiB: map from 2 MiB on.
		for (u64 p = PMD_SIZE; p < RAM_END; p += PMD_SIZE)
			map_large(dm(p), p, LARGE_RW_NX);
		for (u64 p = IMAGE_PHYS; p < IMAGE_END; p += PMD_SIZE)
			map_large(image(p), p, p < IMAGE_PHYS + PMD_SIZE ? LARGE_RX : LARGE_RW_NX);
		direct_pages_count[0] = 0;
		direct_pages_count[1] = RAM_END / PMD_SIZE - 1;
		direct_pages_count[2] = 0;
		kernel_layout = {};
		kernel_layout.text_start = image(IMAGE_PHYS);
		kernel_layout.text_end = image(IMAGE_PHYS + PMD_SIZE);
		kernel_layout.rodata_start = image(IMAGE_PHYS + PMD_SIZE);
		kernel_layout.rodata_end = image(IMAGE_PHYS + 2 * PMD_SIZE);
		kernel_layout.text_ro_end = kernel_layout.rodata_end;
		kernel_layout.image_end = image(IMAGE_END);
		flushed.clear();
		full_flushes = 0;
	}
	void TearDown() override { free(arena); }
};

TEST_F(SetMemory, ReadOnlyPageSplitsTheLeaf)
{
	unsigned long a = dm(4ULL << 20) + 3 * PAGE_SIZE;
	ASSERT_EQ(set_memory_readonly(a, 1), 0);
	int level;
	pteval_t e = leaf_of(a, &level);
	EXPECT_EQ(level, PG_LEVEL_4K);
	EXPECT_EQ(e, (4ULL << 20) + 3 * PAGE_SIZE + (0x8000000000000121ULL));
	// The other 511 keep the leaf's bits with consecutive frames.
	for (unsigned int i : { 0u, 2u, 4u, 511u }) {
		EXPECT_EQ(leaf_of(dm(4ULL << 20) + i * PAGE_SIZE, &level), (4ULL << 20) + i * PAGE_SIZE + 0x8000000000000163ULL) << i;
		EXPECT_EQ(level, PG_LEVEL_4K);
	}
	EXPECT_EQ(direct_pages_count[1], RAM_END / PMD_SIZE - 2);
	EXPECT_EQ(direct_pages_count[0], 512u);
	EXPECT_EQ(full_flushes, 1);	  // after the split
	EXPECT_EQ(flushed, std::vector<unsigned long>{ a });
	// A second change in the same 2 MiB needs no split.
	ASSERT_EQ(set_memory_writable(a, 1), 0);
	EXPECT_EQ(leaf_of(a, &level) & _PAGE_RW, static_cast<pteval_t>(_PAGE_RW));
	EXPECT_EQ(direct_pages_count[0], 512u);
}

TEST_F(SetMemory, WholeLeafKeepsItsSize)
{
	unsigned long a = dm(8ULL << 20);
	// Clear no-execute on a whole aligned leaf, then set it back: the leaf stays.
	ASSERT_EQ(set_memory_readonly(a, 512), 0);
	int level;
	pteval_t e = leaf_of(a, &level);
	EXPECT_EQ(level, PG_LEVEL_2M);
	EXPECT_EQ(e & (_PAGE_RW | _PAGE_PSE), static_cast<pteval_t>(_PAGE_PSE));
	EXPECT_EQ(direct_pages_count[0], 0u);
	// A range across two leaves, starting inside the first, splits only that one.
	ASSERT_EQ(set_memory_writable(a + PMD_SIZE - PAGE_SIZE, 513), 0);
	EXPECT_EQ(direct_pages_count[0], 512u);
	leaf_of(a + PMD_SIZE, &level);
	EXPECT_EQ(level, PG_LEVEL_2M);
	EXPECT_NE(leaf_of(a + PMD_SIZE, &level) & _PAGE_RW, 0u);
}

TEST_F(SetMemory, UncachedVmallocPageChangesItsDirectAlias)
{
	unsigned long v = VMALLOC_START + 0x10000;
	u64 phys = (6ULL << 20) + 5 * PAGE_SIZE;
	map_4k(v, phys, 0x8000000000000163ULL);
	ASSERT_EQ(cpa_change(&v, 1, 0x10, 0x98, false, 0, nullptr), 0);
	int level;
	EXPECT_EQ(leaf_of(v, &level) & 0x98, 0x10u);
	pteval_t alias = leaf_of(dm(phys), &level);
	EXPECT_EQ(level, PG_LEVEL_4K);
	EXPECT_EQ(alias & 0x98, 0x10u);
	EXPECT_NE(alias & _PAGE_NX, 0u); // the direct mapping stays non-executable
	EXPECT_EQ(full_flushes, 2);	// the split, then the alias forces a full flush
}

TEST_F(SetMemory, ImageAliasFollowsTheDirectMapping)
{
	u64 phys = IMAGE_PHYS + 2 * PMD_SIZE + PAGE_SIZE; // image data
	ASSERT_EQ(set_memory_readonly(dm(phys), 1), 0);
	int level;
	EXPECT_EQ(leaf_of(image(phys), &level) & _PAGE_RW, 0u);
	EXPECT_EQ(level, PG_LEVEL_4K);
	// Both splits counted: the image mapping's leaves count as well.
	EXPECT_EQ(direct_pages_count[0], 1024u);
}

TEST_F(SetMemory, TextStaysExecutable)
{
	unsigned long text = image(IMAGE_PHYS) + 16 * PAGE_SIZE;
	std::string out;
	{
		LogCapture log;
		ASSERT_EQ(set_memory_noexec(text, 1), 0);
		out = log.text();
	}
	int level;
	EXPECT_EQ(leaf_of(text, &level) & _PAGE_NX, 0u);
	EXPECT_NE(out.find("CPA  protect    Text NX: 0x"), std::string::npos) << out;
}

TEST_F(SetMemory, SealedReadOnlyDataStaysReadOnly)
{
	kernel_layout.image_sealed = true;
	unsigned long ro = image(IMAGE_PHYS + PMD_SIZE) + PAGE_SIZE;
	ASSERT_EQ(set_memory_readonly(ro, 1), 0);
	std::string out;
	{
		LogCapture log;
		ASSERT_EQ(set_memory_writable(ro, 1), 0);
		out = log.text();
	}
	int level;
	EXPECT_EQ(leaf_of(ro, &level) & _PAGE_RW, 0u);
	EXPECT_NE(out.find("CPA  protect  Rodata RO:"), std::string::npos) << out;
}

TEST_F(SetMemory, WritableAndExecutableIsReportedOnce)
{
	unsigned long v = VMALLOC_START + 0x20000;
	map_4k(v, 7ULL << 20, 0x161); // present, accessed, global: read-only, executable
	map_4k(v + PAGE_SIZE, (7ULL << 20) + PAGE_SIZE, 0x161);
	long before = tarvo_host::warnings();
	// Warnings go to the host's standard error.
	testing::internal::CaptureStderr();
	ASSERT_EQ(cpa_change(&v, 2, _PAGE_RW, 0, false, CPA_NO_CHECK_ALIAS, nullptr), 0);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(tarvo_host::warnings() - before, 1);
	EXPECT_NE(out.find("CPA detected W^X violation: 0000000000000161 -> 0000000000000163"), std::string::npos)
		<< out;
	int level;
	EXPECT_EQ(leaf_of(v + PAGE_SIZE, &level) & _PAGE_RW, static_cast<pteval_t>(_PAGE_RW));
}

TEST_F(SetMemory, LookupsAndFaults)
{
	int level;
	EXPECT_EQ(slow_virt_to_phys(reinterpret_cast<void*>(dm(0x312345))), 0x312345u);
	EXPECT_NE(lookup_address(dm(0x312345), &level), nullptr);
	EXPECT_EQ(level, PG_LEVEL_2M);
	EXPECT_NE(kernel_pmd_lookup(dm(0x312345)), nullptr);
	// Image addresses without a mapping fail quietly; others warn.
	unsigned long unmapped_image = image(IMAGE_END + PMD_SIZE);
	EXPECT_EQ(set_memory_readonly(unmapped_image, 1), -EFAULT);
	long before = tarvo_host::warnings();
	testing::internal::CaptureStderr();
	unsigned long hole = VMALLOC_START + 0x40000000;
	EXPECT_EQ(set_memory_readonly(hole, 1), -EFAULT);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(tarvo_host::warnings() - before, 1);
	EXPECT_NE(out.find("CPA: called for zero pte."), std::string::npos) << out;
}

} // namespace

// What the running kernel supplies.
u64* cpa_table_alloc() { return table_page(); }
void cpa_table_free(u64*) {}
void cpa_purge_aliases() {}
void cpa_flush_all_after_split() { full_flushes++; }
bool cpa_nx_supported() { return true; }
bool cpa_pfn_direct_mapped(unsigned long pfn)
{
	return pfn >= (PMD_SIZE >> PAGE_SHIFT) && pfn < (RAM_END >> PAGE_SHIFT);
}

bool cpa_pfn_in_image(unsigned long pfn)
{
	return pfn >= (IMAGE_PHYS >> PAGE_SHIFT) && pfn < (IMAGE_END >> PAGE_SHIFT);
}

void cpa_flush(const cpa_request* cpa, bool)
{
	if (cpa->force_flush_all) {
		full_flushes++;
		return;
	}
	for (unsigned long i = 0; i < cpa->numpages; i++)
		flushed.push_back(*cpa->vaddr + i * PAGE_SIZE);
}

} // namespace tarvo
