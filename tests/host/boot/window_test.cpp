// The decompression window against the loader's boot objects, the bounded
// setup_data walk, and the cleaning of a page with a sentinel.
#include <gtest/gtest.h>
#include <cstring>

#include "seams.h"
#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/compressed/paging.h"
#include "../../../arch/x86/boot/compressed/window.h"

using namespace tarvo;
using namespace tarvo::boot;

namespace {

// Physical addresses inside the test memory image.
constexpr u64 PAGE = 0x10000;
constexpr u64 CMDLINE = 0x20000;
constexpr u64 SD1 = 0x30000;
constexpr u64 SD2 = 0x31000;

boot_params* fresh_page()
{
	std::memset(boot_test::phys_mem, 0, 0x40000);
	auto* bp = reinterpret_cast<boot_params*>(boot_test::phys_mem + PAGE);
	std::strcpy(reinterpret_cast<char*>(boot_test::phys_mem + CMDLINE), "console=ttyS0 quiet");
	bp->hdr.cmd_line_ptr = CMDLINE;
	return bp;
}

void chain(boot_params* bp)
{
	auto* a = reinterpret_cast<setup_data*>(boot_test::phys_mem + SD1);
	auto* b = reinterpret_cast<setup_data*>(boot_test::phys_mem + SD2);
	a->next = SD2;
	a->len = 0x100;
	b->next = 0;
	b->len = 0x20;
	bp->hdr.setup_data = SD1;
}

struct window_case {
	const char* name;
	u64 start, end;
	u64 initrd, initrd_size;
	window_fault expected;
};

TEST(BootWindow, FindsBootObjectsInTheWindow)
{
	const u64 page_host = reinterpret_cast<unsigned long>(boot_test::phys_mem + PAGE);
	const window_case cases[] = {
		{"clear", 0x1000000, 0x2000000, 0x3000000, 0x100000, window_fault::none},
		{"initrd inside", 0x1000000, 0x2000000, 0x1800000, 0x100000, window_fault::initrd},
		{"initrd tail", 0x1000000, 0x2000000, 0x0f00000, 0x100001, window_fault::initrd},
		{"initrd just below", 0x1000000, 0x2000000, 0x0f00000, 0x100000, window_fault::none},
		{"initrd just above", 0x1000000, 0x2000000, 0x2000000, 0x100000, window_fault::none},
		{"initrd of size 0", 0x1000000, 0x2000000, 0x1800000, 0, window_fault::none},
		{"command line", 0x20000, 0x21000, 0, 0, window_fault::cmdline},
		{"command line's last byte", 0x20013, 0x21000, 0, 0, window_fault::cmdline},
		{"after the command line's NUL", 0x20014, 0x21000, 0, 0, window_fault::none},
		{"setup_data record", 0x31010, 0x32000, 0, 0, window_fault::setup_data},
		{"boot_params", page_host + 0xfff, page_host + 0x2000, 0, 0, window_fault::boot_params},
	};
	for (const window_case& c : cases) {
		SCOPED_TRACE(c.name);
		boot_params* bp = fresh_page();
		chain(bp);
		bp->hdr.ramdisk_image = static_cast<u32>(c.initrd);
		bp->hdr.ramdisk_size = static_cast<u32>(c.initrd_size);
		EXPECT_EQ(find_window_fault(bp, c.start, c.end), c.expected);
	}
}

TEST(BootWindow, InitrdAboveFourGiB)
{
	boot_params* bp = fresh_page();
	bp->hdr.ramdisk_image = 0x1000;
	bp->ext_ramdisk_image = 1;
	bp->hdr.ramdisk_size = 0x100000;
	EXPECT_EQ(find_window_fault(bp, 0x1000000, 0x2000000), window_fault::none);
	EXPECT_EQ(find_window_fault(bp, 0x100000000ULL, 0x100002000ULL), window_fault::initrd);
}

// A chain that loops back on itself ends the walk with a fault, not a hang.
TEST(BootWindow, CyclicSetupDataChain)
{
	boot_params* bp = fresh_page();
	chain(bp);
	reinterpret_cast<setup_data*>(boot_test::phys_mem + SD2)->next = SD1;
	EXPECT_EQ(find_window_fault(bp, 0x1000000, 0x2000000), window_fault::setup_data_chain);
	unsigned seen = 0;
	EXPECT_FALSE(for_each_setup_data(bp, [&](u64, u64) { seen++; }));
	EXPECT_EQ(seen, SETUP_DATA_MAX_RECORDS);
	EXPECT_NE(window_fault_message(window_fault::setup_data_chain), nullptr);
}

TEST(BootWindow, SetupDataRecordsAndLengths)
{
	boot_params* bp = fresh_page();
	chain(bp);
	std::vector<std::pair<u64, u64>> seen;
	EXPECT_TRUE(for_each_setup_data(bp, [&](u64 pa, u64 len) { seen.push_back({pa, len}); }));
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], std::make_pair(SD1, u64(16 + 0x100)));
	EXPECT_EQ(seen[1], std::make_pair(SD2, u64(16 + 0x20)));
}

TEST(BootSanitize, SentinelClearsUnpreservedFields)
{
	boot_params bp;
	std::memset(&bp, 0xab, sizeof(bp));
	sanitize_boot_params(&bp);
	EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
	EXPECT_EQ(bp.sentinel, 0);
	EXPECT_EQ(bp.ext_ramdisk_image, 0u);
	EXPECT_EQ(bp.screen_info.orig_x, 0xab);
	EXPECT_EQ(bp.hdr.setup_data, 0xababababababababULL);
	EXPECT_EQ(bp.e820_entries, 0xab);
	EXPECT_EQ(bp.cc_blob_address, 0xababababu);

	// Without a sentinel nothing changes.
	std::memset(&bp, 0xab, sizeof(bp));
	bp.sentinel = 0;
	sanitize_boot_params(&bp);
	EXPECT_EQ(bp.acpi_rsdp_addr, 0xababababababababULL);
}

TEST(BootTrampoline, PlacementBelowOneMiB)
{
	boot_params bp{};
	auto bda16 = [](u64 addr, u16 v) { std::memcpy(boot_test::phys_mem + addr, &v, 2); };
	std::memset(boot_test::phys_mem, 0, 0x1000);
	bda16(0x40e, 0x9fc0); // EBDA at 0x9fc00
	bda16(0x413, 639);    // 639 KiB of base memory
	bp.e820_entries = 2;
	bp.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
	bp.e820_table[1] = {0x100000, 0x7f00000, E820_TYPE_RAM};
	EXPECT_EQ(find_trampoline_placement(&bp), 0x9f000u - 0x2000);

	// A loader signature keeps the BIOS data area unread.
	bda16(0x40e, 0x5000);
	bp.efi_info.efi_loader_signature = 0x34364c45;
	EXPECT_EQ(find_trampoline_placement(&bp), 0x9f000u - 0x2000);

	// The last usable entry below the limit decides; reserved ones are skipped.
	bp.efi_info.efi_loader_signature = 0;
	bda16(0x40e, 0);
	bp.e820_entries = 3;
	bp.e820_table[0] = {0, 0x60000, E820_TYPE_RAM};
	bp.e820_table[1] = {0x60000, 0x40000, 2};
	bp.e820_table[2] = {0x100000, 0x7f00000, E820_TYPE_RAM};
	EXPECT_EQ(find_trampoline_placement(&bp), 0x60000u - 0x2000);

	// A count beyond the table is clamped.
	bp.e820_entries = 200;
	EXPECT_EQ(find_trampoline_placement(&bp), 0x60000u - 0x2000);
}

} // namespace
