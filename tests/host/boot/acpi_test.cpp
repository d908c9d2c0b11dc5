// find_acpi_root over a memory image: BIOS scan, checksums, EFI tables.
#include <gtest/gtest.h>
#include <cstring>

#include "seams.h"
#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/compressed/acpi.h"
#include "../../../arch/x86/boot/compressed/early_serial.h"

using namespace tarvo;
using namespace tarvo::boot;

namespace {

void put_rsdp(u64 addr, u8 revision, bool bad_xsum = false)
{
	u8* p = boot_test::phys_mem + addr;
	std::memset(p, 0, 36);
	std::memcpy(p, "RSD PTR ", 8);
	p[15] = revision;
	u8 sum = 0;
	for (int i = 0; i < 20; i++)
		sum = static_cast<u8>(sum + p[i]);
	p[8] = static_cast<u8>(-sum);
	if (revision >= 2) {
		p[20] = 36;
		sum = 0;
		for (int i = 0; i < 36; i++)
			sum = static_cast<u8>(sum + p[i]);
		p[32] = static_cast<u8>(-sum + (bad_xsum ? 1 : 0));
	}
}

void clear_bios_memory(u16 ebda_seg)
{
	std::memset(boot_test::phys_mem, 0, 0x100000);
	std::memcpy(boot_test::phys_mem + 0x40e, &ebda_seg, 2);
}

TEST(BootAcpi, BiosScan)
{
	boot_test::reset_console();
	boot_params bp{};

	clear_bios_memory(0x9fc0);
	put_rsdp(0xf5a30, 0);
	EXPECT_EQ(find_acpi_root(&bp), 0xf5a30u);

	// The EBDA comes first.
	put_rsdp(0x9fc10, 2);
	EXPECT_EQ(find_acpi_root(&bp), 0x9fc10u);

	// A revision-2 candidate with a wrong extended checksum is skipped.
	put_rsdp(0x9fc10, 2, true);
	EXPECT_EQ(find_acpi_root(&bp), 0xf5a30u);

	// A segment word of 0x40 or less means no EBDA.
	clear_bios_memory(0x40);
	put_rsdp(0x400, 0);
	EXPECT_EQ(find_acpi_root(&bp), 0u);

	// Only 16-byte boundaries are candidates.
	clear_bios_memory(0);
	put_rsdp(0xe0008, 0);
	EXPECT_EQ(find_acpi_root(&bp), 0u);
	put_rsdp(0xfffe0, 0);
	EXPECT_EQ(find_acpi_root(&bp), 0xfffe0u);
}

TEST(BootAcpi, LoaderValueWins)
{
	boot_params bp{};
	bp.acpi_rsdp_addr = 0x12345670;
	EXPECT_EQ(find_acpi_root(&bp), 0x12345670u);
}

constexpr u8 ACPI20_GUID[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
				0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr u8 ACPI10_GUID[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
				0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

// A 64-bit system table at 0x50000 whose configuration table at 0x51000
// holds (other, ACPI 1.0, ACPI 2.0).
void efi64_tables(boot_params* bp)
{
	std::memset(boot_test::phys_mem + 0x50000, 0, 0x3000);
	u64 conf = 0x51000, count = 3;
	std::memcpy(boot_test::phys_mem + 0x50000 + 0x70, &conf, 8);
	std::memcpy(boot_test::phys_mem + 0x50000 + 0x68, &count, 8);
	u8* e = boot_test::phys_mem + conf;
	std::memset(e, 0x11, 16);
	u64 v = 0x1111;
	std::memcpy(e + 16, &v, 8);
	std::memcpy(e + 24, ACPI10_GUID, 16);
	v = 0x10;
	std::memcpy(e + 40, &v, 8);
	std::memcpy(e + 48, ACPI20_GUID, 16);
	v = 0x20;
	std::memcpy(e + 64, &v, 8);
	bp->efi_info.efi_loader_signature = 0x34364c45; // "EL64"
	bp->efi_info.efi_systab = 0x50000;
}

TEST(BootAcpi, EfiConfigurationTable)
{
	boot_test::reset_console();
	boot_params bp{};
	efi64_tables(&bp);
	EXPECT_EQ(find_acpi_root(&bp), 0x20u);

	// ACPI 1.0 when there is no 2.0 entry.
	std::memset(boot_test::phys_mem + 0x51000 + 48, 0, 16);
	EXPECT_EQ(find_acpi_root(&bp), 0x10u);
}

TEST(BootAcpi, KexecRecordReplacesTheTable)
{
	boot_test::reset_console();
	boot_test::set_cmdline("earlyprintk=serial");
	tarvo::boot::serial_console_setup();
	boot_params bp{};
	efi64_tables(&bp);
	// A second configuration table at 0x52000 holding only ACPI 2.0 -> 0x30.
	u8* e = boot_test::phys_mem + 0x52000;
	std::memcpy(e, ACPI20_GUID, 16);
	u64 v = 0x30;
	std::memcpy(e + 16, &v, 8);

	u8* rec = boot_test::phys_mem + 0x53000;
	std::memset(rec, 0, 64);
	u32 type = SETUP_EFI, len = 40;
	std::memcpy(rec + 8, &type, 4);
	std::memcpy(rec + 12, &len, 4);
	u64 table = 0x52000;
	std::memcpy(rec + 32, &table, 8);
	bp.hdr.setup_data = 0x53000;
	EXPECT_EQ(find_acpi_root(&bp), 0x30u);

	// A zero address there falls back to the system table's, with a message.
	table = 0;
	std::memcpy(rec + 32, &table, 8);
	boot_test::uart.text.clear();
	EXPECT_EQ(find_acpi_root(&bp), 0x20u);
	EXPECT_NE(boot_test::uart.text.find("kexec EFI environment missing valid configuration table."),
		  std::string::npos);
}

TEST(BootAcpi, EfiWithoutSystemTableHalts)
{
	boot_test::reset_console();
	boot_params bp{};
	bp.efi_info.efi_loader_signature = 0x34364c45;
	EXPECT_THROW(find_acpi_root(&bp), boot_test::halted);
	u64 addr;
	u32 count;
	EXPECT_EQ(efi_conf_table(&bp, nullptr, &count), -22);
	EXPECT_EQ(efi_conf_table(&bp, &addr, nullptr), -22);
}

} // namespace
