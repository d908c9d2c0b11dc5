// The stub's memory: the e820 conversion, the exit from boot services with
// its retry, and the kernel's placement.
#include "stub_fixture.h"

#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/efistub/guids.h"

#include <cstring>
#include <memory>

namespace efi_test {
namespace {

constexpr u64 MiB = 1ULL << 20;
constexpr u64 GiB = 1ULL << 30;

struct e820 {
	u64 addr, size;
	u32 type;
	bool operator==(const e820& o) const { return addr == o.addr && size == o.size && type == o.type; }
};

std::vector<e820> table_of(const boot_params& bp)
{
	std::vector<e820> out;
	for (u32 i = 0; i < bp.e820_entries; i++)
		out.push_back({bp.e820_table[i].addr, bp.e820_table[i].size, bp.e820_table[i].type});
	return out;
}

class ConvertTest : public StubTest {
protected:
	std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();
	std::vector<u8> descs;

	void SetUp() override
	{
		StubTest::SetUp();
		std::memset(bp.get(), 0, sizeof(*bp));
	}

	// The descriptors as the firmware lays them out, named by efi_info.
	void describe(const std::vector<efi_memory_desc>& map)
	{
		descs.assign(map.size() * firmware.desc_size, 0);
		for (size_t i = 0; i < map.size(); i++)
			std::memcpy(&descs[i * firmware.desc_size], &map[i], sizeof(map[i]));
		const u64 a = reinterpret_cast<u64>(descs.data());
		bp->efi_info.efi_memmap = static_cast<u32>(a);
		bp->efi_info.efi_memmap_hi = static_cast<u32>(a >> 32);
		bp->efi_info.efi_memdesc_size = static_cast<u32>(firmware.desc_size);
		bp->efi_info.efi_memmap_size = static_cast<u32>(descs.size());
	}
};

efi_memory_desc d(u32 type, u64 start, u64 bytes) { return {type, 0, start, 0, bytes / 4096, 0}; }

TEST_F(ConvertTest, MapsEveryFirmwareTypeToItsE820Type)
{
	tdx.guest = true; // unaccepted memory is accepted on the spot
	std::vector<efi_memory_desc> map;
	for (u32 t = 0; t <= 15; t++)
		map.push_back(d(t, t * 4 * MiB, 2 * MiB)); // 2 MiB gaps keep them apart
	describe(map);
	ASSERT_EQ(convert_memory_map(bp.get(), nullptr, 0), EFI_SUCCESS);
	const u32 want[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
	ASSERT_EQ(bp->e820_entries, 16);
	for (u32 t = 0; t <= 15; t++) {
		EXPECT_EQ(bp->e820_table[t].type, want[t]) << "firmware type " << t;
		EXPECT_EQ(bp->e820_table[t].addr, t * 4 * MiB);
		EXPECT_EQ(bp->e820_table[t].size, 2 * MiB);
	}
}

struct merge_case {
	const char* name;
	std::vector<efi_memory_desc> map;
	std::vector<e820> want;
};

class MergeTest : public ConvertTest, public ::testing::WithParamInterface<merge_case> {
protected:
	void SetUp() override { ConvertTest::SetUp(); }
};

TEST_P(MergeTest, Converts)
{
	describe(GetParam().map);
	ASSERT_EQ(convert_memory_map(bp.get(), nullptr, 0), EFI_SUCCESS);
	EXPECT_EQ(table_of(*bp), GetParam().want);
	EXPECT_EQ(bp->hdr.setup_data, 0u);
}

INSTANTIATE_TEST_SUITE_P(
	E820, MergeTest,
	::testing::Values(
		merge_case{"AdjacentUsableMerge",
			   {d(EFI_BOOT_SERVICES_CODE, 1 * MiB, 1 * MiB), d(EFI_CONVENTIONAL_MEMORY, 2 * MiB, 2 * MiB)},
			   {{1 * MiB, 3 * MiB, 1}}},
		merge_case{"GapKeepsThemApart",
			   {d(EFI_BOOT_SERVICES_CODE, 1 * MiB, 1 * MiB), d(EFI_CONVENTIONAL_MEMORY, 3 * MiB, 2 * MiB)},
			   {{1 * MiB, 1 * MiB, 1}, {3 * MiB, 2 * MiB, 1}}},
		merge_case{"UnknownTypeLeavesAHole",
			   {d(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB), d(16, 1 * MiB, 1 * MiB),
			    d(EFI_CONVENTIONAL_MEMORY, 2 * MiB, 1 * MiB)},
			   {{0, 1 * MiB, 1}, {2 * MiB, 1 * MiB, 1}}},
		merge_case{"DifferentTypesDoNotMerge",
			   {d(EFI_ACPI_RECLAIM_MEMORY, 0, 1 * MiB), d(EFI_ACPI_MEMORY_NVS, 1 * MiB, 1 * MiB),
			    d(EFI_ACPI_MEMORY_NVS, 2 * MiB, 1 * MiB)},
			   {{0, 1 * MiB, 3}, {1 * MiB, 2 * MiB, 4}}},
		merge_case{"RuntimeServicesAreReserved",
			   {d(EFI_RUNTIME_SERVICES_CODE, 0, 1 * MiB), d(EFI_RUNTIME_SERVICES_DATA, 1 * MiB, 1 * MiB),
			    d(EFI_RESERVED_TYPE, 2 * MiB, 1 * MiB), d(EFI_MEMORY_MAPPED_IO, 3 * MiB, 1 * MiB)},
			   {{0, 4 * MiB, 2}}}),
	[](const auto& info) { return info.param.name; });

// Every other descriptor ACPI data, so that nothing merges.
std::vector<efi_memory_desc> unmergeable(u32 n)
{
	std::vector<efi_memory_desc> map;
	for (u32 i = 0; i < n; i++)
		map.push_back(d(i % 2 ? EFI_ACPI_RECLAIM_MEMORY : EFI_CONVENTIONAL_MEMORY, i * MiB, MiB));
	return map;
}

TEST_F(ConvertTest, EntriesBeyond128GoToTheExtensionAtTheEndOfTheChain)
{
	describe(unmergeable(150));
	std::vector<u8> ext(16 + 20 * (150 - 96), 0xee);
	setup_data first = {};
	first.type = SETUP_PCI;
	bp->hdr.setup_data = reinterpret_cast<u64>(&first);
	ASSERT_EQ(convert_memory_map(bp.get(), ext.data(), ext.size()), EFI_SUCCESS);

	EXPECT_EQ(bp->e820_entries, 128);
	ASSERT_EQ(first.next, reinterpret_cast<u64>(ext.data()));
	const setup_data* rec = reinterpret_cast<const setup_data*>(ext.data());
	EXPECT_EQ(rec->next, 0u);
	EXPECT_EQ(rec->type, SETUP_E820_EXT);
	EXPECT_EQ(rec->len, 20u * 22);
	const boot_e820_entry* e = reinterpret_cast<const boot_e820_entry*>(ext.data() + 16);
	for (u32 i = 0; i < 22; i++) {
		EXPECT_EQ(e[i].addr, (128 + i) * MiB);
		EXPECT_EQ(e[i].type, (128 + i) % 2 ? 3u : 1u);
	}
}

TEST_F(ConvertTest, TooSmallAnExtensionIsRefused)
{
	describe(unmergeable(150));
	std::vector<u8> ext(16 + 20 * 10);
	EXPECT_EQ(convert_memory_map(bp.get(), ext.data(), ext.size()), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(convert_memory_map(bp.get(), nullptr, 0), EFI_BUFFER_TOO_SMALL);
}

class ExitBootTest : public StubTest {
protected:
	std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();

	void SetUp() override
	{
		StubTest::SetUp();
		std::memset(bp.get(), 0, sizeof(*bp));
		firmware.add(EFI_CONVENTIONAL_MEMORY, 0, 0xa0);
		firmware.add(EFI_RESERVED_TYPE, 0xa0000, 0x60);
		firmware.add(EFI_LOADER_CODE, 1 * MiB, 256);
		firmware.add(EFI_CONVENTIONAL_MEMORY, 2 * MiB, 0x7e00);
		firmware.add(EFI_ACPI_RECLAIM_MEMORY, 128 * MiB, 16);
	}
};

TEST_F(ExitBootTest, FillsFirmwareInformationAndTheE820Table)
{
	ASSERT_EQ(exit_boot(bp.get(), stub.image), EFI_SUCCESS);
	EXPECT_TRUE(stub.boot_services_ended);
	EXPECT_EQ(firmware.exit_calls, 1);

	const tarvo::efi_info ei = bp->efi_info;
	EXPECT_EQ(ei.efi_loader_signature, 0x34364c45u); // "EL64"
	const u64 systab = reinterpret_cast<u64>(&firmware.systab);
	EXPECT_EQ(ei.efi_systab | (u64(ei.efi_systab_hi) << 32), systab);
	EXPECT_EQ(ei.efi_memdesc_size, 48u);
	EXPECT_EQ(ei.efi_memdesc_version, 1u);
	EXPECT_EQ(ei.efi_memmap_size, 5u * 48);
	// The map handed over is the one installed as the boot memory-map table.
	auto* rec = static_cast<boot_memmap_record*>(firmware.table(BOOT_MEMMAP_TABLE_GUID));
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(ei.efi_memmap | (u64(ei.efi_memmap_hi) << 32), reinterpret_cast<u64>(rec->map));
	EXPECT_EQ(rec->memory_map_size, 5u * 48);
	EXPECT_EQ(rec->buffer_size, 5u * 48 + 32 * 48);

	EXPECT_EQ(bp->alt_mem_k, 0x8000u);
	const std::vector<e820> want = {
		{0, 0xa0000, 1}, {0xa0000, 0x60000, 2}, {1 * MiB, 127 * MiB, 1}, {128 * MiB, 64 * 1024, 3}};
	EXPECT_EQ(table_of(*bp), want);
}

TEST_F(ExitBootTest, AStaleMapKeyIsRetriedOnceWithAFreshMap)
{
	// Fill 1 is the reservation snapshot, fill 2 the installed one: the map
	// changes right after it, so its key is stale at ExitBootServices.
	firmware.grow_after_fill = {2};
	ASSERT_EQ(exit_boot(bp.get(), stub.image), EFI_SUCCESS);
	EXPECT_EQ(firmware.exit_calls, 2);
	EXPECT_TRUE(firmware.exited_boot_services);
	EXPECT_EQ(firmware.get_map_calls_after_exit, 0);
	// The descriptor that appeared in between is in the map the kernel gets.
	EXPECT_EQ(bp->efi_info.efi_memmap_size, 6u * 48);
	const std::vector<e820> t = table_of(*bp);
	ASSERT_EQ(t.size(), 5u);
	EXPECT_EQ(t.back().type, 4u);
}

TEST_F(ExitBootTest, ASecondFailureIsReturnedWithoutAThirdAttempt)
{
	firmware.exit_failures = 2;
	EXPECT_EQ(exit_boot(bp.get(), stub.image), EFI_INVALID_PARAMETER);
	EXPECT_EQ(firmware.exit_calls, 2);
	EXPECT_TRUE(stub.boot_services_ended); // no firmware console from here on
}

TEST_F(ExitBootTest, MoreThan96DescriptorsReserveAnExtension)
{
	firmware.map.clear();
	for (const efi_memory_desc& m : unmergeable(97))
		firmware.map.push_back(m);
	ASSERT_EQ(exit_boot(bp.get(), stub.image), EFI_SUCCESS);
	EXPECT_NE(std::find(firmware.pool_sizes.begin(), firmware.pool_sizes.end(), 16u + 20), firmware.pool_sizes.end());
	EXPECT_EQ(bp->e820_entries, 97);
}

TEST_F(ExitBootTest, ExactlyNinetySixDescriptorsReserveNone)
{
	firmware.map.clear();
	for (const efi_memory_desc& m : unmergeable(96))
		firmware.map.push_back(m);
	ASSERT_EQ(exit_boot(bp.get(), stub.image), EFI_SUCCESS);
	// Snapshots only: the reservation snapshot and the installed map.
	const u64 snapshot = sizeof(boot_memmap_record) + (96 + 32) * 48;
	for (u64 size : firmware.pool_sizes)
		EXPECT_EQ(size, snapshot);
}

TEST_F(ExitBootTest, AMapThatGrowsPast128AfterTheReservationUsesTheExtension)
{
	firmware.map.clear();
	for (const efi_memory_desc& m : unmergeable(127))
		firmware.map.push_back(m);
	firmware.grow_after_fill = {1, 1, 1}; // three more descriptors after the reservation
	ASSERT_EQ(exit_boot(bp.get(), stub.image), EFI_SUCCESS);
	EXPECT_EQ(bp->e820_entries, 128);
	ASSERT_NE(bp->hdr.setup_data, 0u);
	const setup_data* rec = reinterpret_cast<const setup_data*>(bp->hdr.setup_data);
	EXPECT_EQ(rec->type, SETUP_E820_EXT);
	EXPECT_EQ(rec->len, 20u * 2);
}

// --- placement -------------------------------------------------------------

TEST_F(StubTest, SlotAllocPlacesTheKernelAtTheFirstAlignedFreeAddress)
{
	firmware.add(EFI_CONVENTIONAL_MEMORY, 1 * MiB, (3 * GiB - 1 * MiB) / 4096);
	u64 addr = 0;
	ASSERT_EQ(slot_alloc(22 * MiB, 16 * MiB, 0, EFI_LOADER_CODE, 16 * MiB, ~0ULL, &addr), EFI_SUCCESS);
	EXPECT_EQ(addr, 16 * MiB);
	ASSERT_FALSE(firmware.page_requests.empty());
	const page_request& r = firmware.page_requests.back();
	EXPECT_EQ(r.type, EFI_ALLOCATE_ADDRESS);
	EXPECT_EQ(r.mem_type, EFI_LOADER_CODE);
	EXPECT_EQ(r.pages, 22 * MiB / 4096);
	EXPECT_EQ(r.address, 16 * MiB);
	EXPECT_EQ(firmware.live_pools, 0); // the snapshot is freed
}

struct slot_case {
	const char* name;
	std::vector<efi_memory_desc> map;
	u64 random;
	u64 highest;
	efi_status status;
	u64 addr;
};

class SlotTest : public StubTest, public ::testing::WithParamInterface<slot_case> {};

TEST_P(SlotTest, Chooses)
{
	firmware.map = GetParam().map;
	u64 addr = 0;
	EXPECT_EQ(slot_alloc(4 * MiB, 2 * MiB, GetParam().random, EFI_LOADER_DATA, 0, GetParam().highest, &addr),
		  GetParam().status);
	if (!efi_failed(GetParam().status)) {
		EXPECT_EQ(addr, GetParam().addr);
	}
	EXPECT_EQ(firmware.live_pools, 0);
}

efi_memory_desc attr(efi_memory_desc m, u64 a)
{
	m.attribute = a;
	return m;
}

INSTANTIATE_TEST_SUITE_P(
	Placement, SlotTest,
	::testing::Values(
		slot_case{"HotPluggableOnlyIsNoSlot",
			  {attr(d(EFI_CONVENTIONAL_MEMORY, 0, GiB), EFI_MEMORY_HOT_PLUGGABLE)}, 0, ~0ULL,
			  EFI_OUT_OF_RESOURCES, 0},
		slot_case{"OnlyConventionalMemoryCounts",
			  {d(EFI_BOOT_SERVICES_DATA, 0, GiB), d(EFI_CONVENTIONAL_MEMORY, 2 * GiB, 8 * MiB)}, 0, ~0ULL,
			  EFI_SUCCESS, 2 * GiB},
		slot_case{"MoreReliableMemoryIsPreferred",
			  {d(EFI_CONVENTIONAL_MEMORY, 16 * MiB, GiB),
			   attr(d(EFI_CONVENTIONAL_MEMORY, 2 * GiB, GiB), EFI_MEMORY_MORE_RELIABLE)},
			  0, ~0ULL, EFI_SUCCESS, 2 * GiB},
		// Two regions of two slots each (4 MiB in 6 MiB at 2 MiB steps): 3/4 picks the fourth slot.
		slot_case{"TheRandomValueSelectsASlot",
			  {d(EFI_CONVENTIONAL_MEMORY, 2 * MiB, 6 * MiB), d(EFI_CONVENTIONAL_MEMORY, 64 * MiB, 6 * MiB)},
			  0xc0000000, ~0ULL, EFI_SUCCESS, 66 * MiB},
		slot_case{"TheHighestAddressBoundsTheSlot",
			  {d(EFI_CONVENTIONAL_MEMORY, 2 * MiB, GiB)}, 0, 5 * MiB, EFI_OUT_OF_RESOURCES, 0},
		slot_case{"ADescriptorThatWrapsHasNoSlot",
			  {d(EFI_CONVENTIONAL_MEMORY, ~0ULL - 4 * MiB + 1, 8 * MiB), d(EFI_CONVENTIONAL_MEMORY, 8 * MiB, 4 * MiB)},
			  0, ~0ULL, EFI_SUCCESS, 8 * MiB}),
	[](const auto& info) { return info.param.name; });

TEST_F(StubTest, AllocatePagesBelowAsksForTheLastAddressUnderTheLimit)
{
	u64 addr = 0;
	ASSERT_EQ(allocate_pages_below(0x2001, &addr, 0xffffffff), EFI_SUCCESS);
	EXPECT_EQ(firmware.page_requests.back().type, EFI_ALLOCATE_MAX_ADDRESS);
	EXPECT_EQ(firmware.page_requests.back().pages, 3u);
	EXPECT_EQ(firmware.page_requests.back().address, 0xffffffffu);
	ASSERT_EQ(allocate_pages_below(4096, &addr, ~0ULL), EFI_SUCCESS);
	EXPECT_EQ(firmware.page_requests.back().address, ~0ULL);
}

} // namespace
} // namespace efi_test
