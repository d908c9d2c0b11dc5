// Unaccepted memory: the bitmap table, the ranges accepted at once, the
// acceptance of a decompression window, and TDX page acceptance against a
// fake TDX module.
#include "stub_fixture.h"

#include "../../../arch/x86/boot/efistub/guids.h"
#include "../../../arch/x86/boot/compressed/early_serial.h"
#include "../boot/seams.h"

namespace efi_test {
namespace {

constexpr u64 MiB = 1ULL << 20;
constexpr u64 GiB = 1ULL << 30;

// The pages the fake module accepted, as (address, size).
std::vector<std::pair<u64, u64>> accepted()
{
	std::vector<std::pair<u64, u64>> out;
	for (auto [leaf, rcx] : tdx.calls) {
		if (leaf == TDG_MEM_PAGE_ACCEPT)
			out.push_back({rcx & ~7ULL, 4096ULL << (9 * (rcx & 7))});
	}
	return out;
}

// The accepted ranges merged where they touch.
std::vector<std::pair<u64, u64>> accepted_ranges()
{
	std::vector<std::pair<u64, u64>> out;
	for (auto [a, n] : accepted()) {
		if (!out.empty() && out.back().first + out.back().second == a)
			out.back().second += n;
		else
			out.push_back({a, n});
	}
	return out;
}

class UnacceptedTest : public StubTest {
protected:
	std::vector<u8> storage;

	void table_at(u64 base, u64 bytes)
	{
		storage.assign(sizeof(unaccepted_memory_table) + bytes, 0);
		unaccepted_table = reinterpret_cast<unaccepted_memory_table*>(storage.data());
		*unaccepted_table = {1, UNACCEPTED_UNIT, base, bytes};
	}
	bool bit(u64 n) const { return unaccepted_table->bitmap[n / 8] & (1u << (n % 8)); }
};

TEST_F(UnacceptedTest, ShortRegionsAreAcceptedAtOnce)
{
	tdx.guest = true;
	table_at(0, 8);
	mark_unaccepted(1 * MiB, 4 * MiB);
	EXPECT_EQ(accepted_ranges(), (std::vector<std::pair<u64, u64>>{{1 * MiB, 3 * MiB}}));
	EXPECT_EQ(unaccepted_table->bitmap[0], 0);
}

TEST_F(UnacceptedTest, PartialUnitsAreAcceptedAndWholeOnesMarked)
{
	tdx.guest = true;
	table_at(0, 8);
	mark_unaccepted(3 * MiB, 9 * MiB);
	EXPECT_EQ(accepted_ranges(), (std::vector<std::pair<u64, u64>>{{3 * MiB, 1 * MiB}, {8 * MiB, 1 * MiB}}));
	EXPECT_TRUE(bit(2));  // 4 MiB
	EXPECT_TRUE(bit(3));  // 6 MiB
	EXPECT_FALSE(bit(1));
	EXPECT_FALSE(bit(4));
}

TEST_F(UnacceptedTest, RangesOutsideTheBitmapAreAcceptedAtOnce)
{
	tdx.guest = true;
	table_at(16 * MiB, 1); // 8 units: [16 MiB, 32 MiB)
	mark_unaccepted(8 * MiB, 40 * MiB);
	EXPECT_EQ(accepted_ranges(), (std::vector<std::pair<u64, u64>>{{8 * MiB, 8 * MiB}, {32 * MiB, 8 * MiB}}));
	EXPECT_EQ(unaccepted_table->bitmap[0], 0xff);
}

TEST_F(UnacceptedTest, WithoutTdxAcceptingHalts)
{
	table_at(0, 8);
	EXPECT_THROW(mark_unaccepted(1 * MiB, 2 * MiB), boot_test::halted);
	// Whole units need no platform: they are only marked.
	tdx.calls.clear();
	mark_unaccepted(4 * MiB, 8 * MiB);
	EXPECT_TRUE(bit(2));
	EXPECT_TRUE(bit(3));
}

TEST_F(UnacceptedTest, AcceptRangeAcceptsTheMarkedRunsItOverlapsAndClearsThem)
{
	tdx.guest = true;
	table_at(0, 2);
	for (u64 n : {1, 2, 3, 6, 9})
		unaccepted_table->bitmap[n / 8] |= static_cast<u8>(1u << (n % 8));
	accept_range(5 * MiB, 10 * MiB); // units 2 to 7
	EXPECT_EQ(accepted_ranges(), (std::vector<std::pair<u64, u64>>{{4 * MiB, 4 * MiB}, {12 * MiB, 2 * MiB}}));
	EXPECT_TRUE(bit(1));
	EXPECT_FALSE(bit(2));
	EXPECT_FALSE(bit(3));
	EXPECT_FALSE(bit(6));
	EXPECT_TRUE(bit(9));
}

TEST_F(UnacceptedTest, TdxAcceptsWithTheLargestAlignedPages)
{
	tdx.guest = true;
	ASSERT_TRUE(tdx_accept_range(1 * GiB, 2 * GiB + 4096));
	EXPECT_EQ(accepted(), (std::vector<std::pair<u64, u64>>{{1 * GiB, 1 * GiB}, {2 * GiB, 4096}}));
	tdx.calls.clear();
	tdx.refuse_level[2] = true; // the module takes no 1 GiB pages: 2 MiB ones then
	ASSERT_TRUE(tdx_accept_range(0, 4 * MiB));
	EXPECT_EQ(accepted(), (std::vector<std::pair<u64, u64>>{{0, 2 * MiB}, {2 * MiB, 2 * MiB}}));
	tdx.refuse_level[0] = tdx.refuse_level[1] = true;
	EXPECT_FALSE(tdx_accept_range(0, 4096));
}

TEST_F(StubTest, TheTableCoversTheUnacceptedDescriptors)
{
	std::vector<u8> raw(sizeof(boot_memmap_record) + 3 * 48, 0);
	auto* map = reinterpret_cast<boot_memmap_record*>(raw.data());
	map->descriptor_size = 48;
	map->memory_map_size = 3 * 48;
	*memmap_desc(map, 0) = {EFI_CONVENTIONAL_MEMORY, 0, 0, 0, 256, 0};
	*memmap_desc(map, 1) = {EFI_UNACCEPTED_MEMORY, 0, 3 * MiB, 0, (1 * GiB) / 4096, 0};
	*memmap_desc(map, 2) = {EFI_UNACCEPTED_MEMORY, 0, 4 * GiB, 0, (1 * GiB + 1 * MiB) / 4096, 0};
	ASSERT_EQ(create_unaccepted_table(3, map), EFI_SUCCESS);
	auto* t = static_cast<unaccepted_memory_table*>(firmware.table(UNACCEPTED_MEMORY_TABLE_GUID));
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t, unaccepted_table);
	EXPECT_EQ(t->version, 1u);
	EXPECT_EQ(t->granule_size, 2 * MiB);
	EXPECT_EQ(t->base_address, 2 * MiB);
	// [2 MiB, 5 GiB + 2 MiB) in 16 MiB bytes of bitmap.
	EXPECT_EQ(t->size, (5 * GiB) / (16 * MiB));
	for (u64 i = 0; i < t->size; i++)
		ASSERT_EQ(t->bitmap[i], 0);
}

TEST_F(StubTest, AFirmwareTableOfAnotherVersionIsRefused)
{
	unaccepted_memory_table theirs = {2, UNACCEPTED_UNIT, 0, 0};
	firmware.tables.push_back({UNACCEPTED_MEMORY_TABLE_GUID, reinterpret_cast<u64>(&theirs)});
	firmware.systab.tables = firmware.tables.data();
	firmware.systab.nr_tables = firmware.tables.size();
	boot_memmap_record map = {};
	EXPECT_EQ(create_unaccepted_table(0, &map), EFI_UNSUPPORTED);
	EXPECT_NE(firmware.console.find("Unknown version of unaccepted memory table"), std::string::npos);
	theirs.version = 1;
	EXPECT_EQ(create_unaccepted_table(0, &map), EFI_SUCCESS);
	EXPECT_EQ(unaccepted_table, &theirs);
}

TEST_F(StubTest, TdxPortOutputGoesThroughTheHost)
{
	tdx.guest = true;
	detect_tdx_guest();
	boot::pio_ops.outb(0x41, 0x3f8);
	ASSERT_EQ(tdx.calls.size(), 1u);
	EXPECT_EQ(tdx.calls[0].first, TDG_VP_VMCALL);
	EXPECT_EQ(tdx.calls[0].second, 0xffccu);
}

} // namespace
} // namespace efi_test
