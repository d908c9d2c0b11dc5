// Early temporary mappings: slot choice, sizes, unmapping and copy chunks.
// The page-table writes are recorded: the slots' addresses are kernel
// addresses the host cannot touch.
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <gtest/gtest.h>
#include <tarvo_host.h>

#include <map>
#include <vector>

namespace tarvo {

pteval_t __supported_pte_mask = ~0ULL;
pteval_t __default_kernel_pte_mask = ~0ULL;

namespace {

struct entry {
	u64 phys;
	pteval_t prot;
};
std::map<unsigned int, entry> early_entries;
std::map<unsigned int, entry> regular_entries;

} // namespace

void early_fixmap_set(unsigned int index, u64 phys, pteval_t prot)
{
	if (prot)
		early_entries[index] = { phys, prot };
	else
		early_entries.erase(index);
}

void kernel_map_fixed_slot(unsigned int slot, u64 phys, pteval_t prot)
{
	if (prot)
		regular_entries[slot] = { phys, prot };
	else
		regular_entries.erase(slot);
}

namespace {

constexpr unsigned long SLOT0 = 0xffffffffff400000UL;

class EarlyIoremap : public ::testing::Test {
protected:
	void SetUp() override
	{
		early_entries.clear();
		regular_entries.clear();
		early_ioremap_slots_init();
	}
	void TearDown() override { EXPECT_EQ(early_ioremap_slots_in_use(), 0u); }
};

unsigned long addr(void* p) { return reinterpret_cast<unsigned long>(p); }

TEST_F(EarlyIoremap, MapsPagesDownwardsFromTheSlotTop)
{
	void* p = early_memremap(0x12345010, 0x2000);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(addr(p), SLOT0 + 0x10);
	ASSERT_EQ(early_entries.size(), 3u); // 0x10 + 0x2000 spans three pages
	EXPECT_EQ(early_entries[1023].phys, 0x12345000u);
	EXPECT_EQ(early_entries[1022].phys, 0x12346000u);
	EXPECT_EQ(early_entries[1021].phys, 0x12347000u);
	EXPECT_EQ(early_entries[1023].prot, __PAGE_KERNEL);
	early_mem_unmap(p, 0x2000);
	EXPECT_TRUE(early_entries.empty());
}

TEST_F(EarlyIoremap, FrontEndsChooseTheirProtection)
{
	struct {
		void* (*map)(u64, unsigned long);
		pteval_t prot;
	} cases[] = {
		{ early_ioremap_io, __PAGE_KERNEL_IO },
		{ early_memremap, __PAGE_KERNEL },
		{ early_memremap_readonly, __PAGE_KERNEL_RO },
	};
	for (auto& c : cases) {
		void* p = c.map(0x1000, 1);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(early_entries[1023].prot, c.prot);
		early_iounmap(p, 1);
	}
	void* p = early_memremap_with_prot(0x1000, 1, 0x63);
	EXPECT_EQ(early_entries[1023].prot, 0x63u);
	early_iounmap(p, 1);
}

TEST_F(EarlyIoremap, NinthSimultaneousMappingFails)
{
	void* maps[FIX_BTMAPS_SLOTS];
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		maps[i] = early_memremap(0x100000 + i * 0x1000, 0x1000);
		ASSERT_EQ(addr(maps[i]), SLOT0 + i * 0x40000);
		EXPECT_EQ(early_entries[1023 - 64 * i].phys, 0x100000u + i * 0x1000);
	}
	long warned = tarvo_host::warnings();
	EXPECT_EQ(early_memremap(0x200000, 0x1000), nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(early_ioremap_slots_in_use(), FIX_BTMAPS_SLOTS);
	for (void* p : maps)
		early_mem_unmap(p, 0x1000);
}

TEST_F(EarlyIoremap, RejectsBadSizes)
{
	struct {
		u64 phys;
		unsigned long size;
	} cases[] = {
		{ 0x1000, 0 },
		{ ~0ULL - 0x10, 0x100 },            // wraps
		{ 0x10, 64 * 4096 + 1 },            // 65 pages at an unaligned start
		{ 0x0, 64 * 4096 + 1 },             // 65 pages
	};
	for (auto& c : cases) {
		long warned = tarvo_host::warnings();
		EXPECT_EQ(early_memremap(c.phys, c.size), nullptr) << c.phys << " " << c.size;
		EXPECT_EQ(tarvo_host::warnings(), warned + 1);
		EXPECT_EQ(early_ioremap_slots_in_use(), 0u);
	}
	EXPECT_TRUE(early_entries.empty());
	void* p = early_memremap(0, 64 * 4096); // exactly 64 pages fits
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(early_entries.size(), 64u);
	EXPECT_EQ(early_entries.begin()->first, 1023u - 63);
	early_mem_unmap(p, 64 * 4096);
}

TEST_F(EarlyIoremap, UnmapChecksAddressAndSize)
{
	void* p = early_memremap(0x5000, 0x800);
	long warned = tarvo_host::warnings();
	early_iounmap(p, 0x1000); // size differs: slot stays in use
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(early_ioremap_slots_in_use(), 1u);
	EXPECT_EQ(early_entries.size(), 1u);
	early_iounmap(reinterpret_cast<void*>(SLOT0 + 0x40000), 0x800); // no such mapping
	EXPECT_EQ(tarvo_host::warnings(), warned + 2);
	early_iounmap(p, 0x800);
	EXPECT_EQ(early_ioremap_slots_in_use(), 0u);
	EXPECT_TRUE(early_entries.empty());
}

TEST_F(EarlyIoremap, FreedSlotIsReusedFirst)
{
	void* a = early_memremap(0x1000, 1);
	void* b = early_memremap(0x2000, 1);
	early_mem_unmap(a, 1);
	void* c = early_memremap(0x3000, 1);
	EXPECT_EQ(addr(c), SLOT0);
	EXPECT_EQ(addr(b), SLOT0 + 0x40000);
	early_mem_unmap(b, 1);
	early_mem_unmap(c, 1);
}

TEST_F(EarlyIoremap, CopyChunksFollowTheSourceOffset)
{
	u64 src = 0x100010;
	unsigned long left = 1UL << 20;
	std::vector<unsigned long> chunks;
	while (left) {
		unsigned long c = early_mem_copy_chunk(src, left);
		chunks.push_back(c);
		src += c;
		left -= c;
	}
	EXPECT_EQ(chunks, (std::vector<unsigned long>{ 0x3fff0, 0x40000, 0x40000, 0x40000, 0x10 }));
	EXPECT_EQ(early_mem_copy_chunk(0x1000, 0x40000), 0x40000u);
	EXPECT_EQ(early_mem_copy_chunk(0x1fff, 5), 5u);
}

// Runs last: the switch cannot be undone.
TEST_F(EarlyIoremap, ZzAfterPagingUsesTheRegularMapper)
{
	early_ioremap_after_paging();
	void* p = early_memremap(0x7000, 0x1001);
	EXPECT_TRUE(early_entries.empty());
	ASSERT_EQ(regular_entries.size(), 2u);
	EXPECT_EQ(regular_entries[1023].phys, 0x7000u);
	EXPECT_EQ(regular_entries[1022].phys, 0x8000u);
	early_mem_unmap(p, 0x1001);
	EXPECT_TRUE(regular_entries.empty());
}

} // namespace
} // namespace tarvo
