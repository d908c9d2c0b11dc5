// RSDP lookup for the decompressor.
#include "acpi.h"
#include "console.h"
#include "phys.h"
#include "boot_string.h"
#include "window.h"

#include "../bootparam.h"

#include <tarvo/errno.h>

namespace tarvo::boot {

namespace {

// GUIDs in their in-memory byte order.
constexpr efi_guid ACPI_20_TABLE_GUID = {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc,
					  0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid ACPI_TABLE_GUID = {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a,
				       0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};


constexpr u32 RSDP_CHECKSUM_LENGTH = 20;
constexpr u32 RSDP_XCHECKSUM_LENGTH = 36;

u8 checksum(const u8* p, u32 len)
{
	u8 sum = 0;
	for (u32 i = 0; i < len; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum;
}

bool valid_rsdp(const u8* p)
{
	if (memcmp(p, "RSD PTR ", 8))
		return false;
	if (checksum(p, RSDP_CHECKSUM_LENGTH))
		return false;
	// Revision 2 and later add the extended checksum over 36 bytes.
	if (p[15] >= 2 && checksum(p, RSDP_XCHECKSUM_LENGTH))
		return false;
	return true;
}

u64 bios_find_rsdp()
{
	u16 ebda_seg = phys_read<u16>(0x40e);
	if (ebda_seg > 0x40) {
		if (u64 rsdp = scan_rsdp(u64(ebda_seg) << 4, 1024))
			return rsdp;
	}
	return scan_rsdp(0xe0000, 0x20000);
}

u64 efi_find_rsdp(const boot_params* bp)
{
	if (!efi_system_table_address(bp))
		halt_with_error("EFI support advertised, but unable to locate system table.");
	u64 address = 0;
	u32 count = 0;
	if (efi_conf_table(bp, &address, &count) || !address)
		halt_with_error("EFI config table not found.");

	u64 rsdp = find_vendor_table(bp, address, count, ACPI_20_TABLE_GUID);
	if (!rsdp)
		rsdp = find_vendor_table(bp, address, count, ACPI_TABLE_GUID);
	if (!rsdp)
		console_putstr("Error getting RSDP address.\n");
	return rsdp;
}

// The configuration table that a kexec'd boot recorded in setup_data.
bool kexec_conf_table(const boot_params* bp, u64* address)
{
	bool found = false;
	for_each_setup_data(bp, [&](u64 pa, u64) {
		const setup_data* sd = phys<const setup_data>(pa);
		if (!found && sd->type == SETUP_EFI) {
			found = true;
			__builtin_memcpy(address, phys<const u8>(pa + 32), sizeof(*address));
		}
	});
	return found;
}

} // namespace

u64 scan_rsdp(u64 start, u64 len)
{
	for (u64 off = 0; off < len; off += 16) {
		const u8* p = phys<const u8>(start + off);
		if (valid_rsdp(p))
			return start + off;
	}
	return 0;
}

efi_env efi_env_type(const boot_params* bp)
{
	u32 sig = bp->efi_info.efi_loader_signature;
	if (sig == EFI64_LOADER_SIGNATURE)
		return efi_env::efi64;
	if (sig == EFI32_LOADER_SIGNATURE)
		return efi_env::efi32;
	console_putstr("No EFI environment detected.\n");
	return efi_env::none;
}

u64 efi_system_table_address(const boot_params* bp)
{
	efi_env env = efi_env_type(bp);
	if (env == efi_env::none)
		return 0;
	u64 systab = bp->efi_info.efi_systab;
	if (env == efi_env::efi64)
		systab |= u64(bp->efi_info.efi_systab_hi) << 32;
	if (!systab)
		console_putstr("EFI system table not found.");
	return systab;
}

int efi_conf_table(const boot_params* bp, u64* address, u32* count)
{
	if (!address || !count)
		return -EINVAL;
	u64 systab = efi_system_table_address(bp);
	if (!systab)
		return -EINVAL;

	switch (efi_env_type(bp)) {
	case efi_env::efi64: {
		u64 table = *phys<const u64>(systab + 0x70);
		u64 kexec_table = 0;
		if (kexec_conf_table(bp, &kexec_table)) {
			if (kexec_table)
				table = kexec_table;
			else
				console_putstr("kexec EFI environment missing valid configuration table.\n");
		}
		*address = table;
		*count = static_cast<u32>(*phys<const u64>(systab + 0x68));
		return 0;
	}
	case efi_env::efi32:
		*address = *phys<const u32>(systab + 0x44);
		*count = *phys<const u32>(systab + 0x40);
		return 0;
	case efi_env::none:
		break;
	}
	return -EINVAL;
}

u64 find_vendor_table(const boot_params* bp, u64 address, u32 count, const efi_guid& guid)
{
	efi_env env = efi_env_type(bp);
	if (env == efi_env::none)
		return 0;
	const u64 entry_size = env == efi_env::efi64 ? 24 : 20;
	for (u32 i = 0; i < count; i++) {
		u64 entry = address + i * entry_size;
		if (memcmp(phys<const u8>(entry), guid.b, sizeof(guid.b)))
			continue;
		if (env == efi_env::efi64)
			return *phys<const u64>(entry + 16);
		return *phys<const u32>(entry + 16);
	}
	return 0;
}

u64 find_acpi_root(const boot_params* bp)
{
	if (bp->acpi_rsdp_addr)
		return bp->acpi_rsdp_addr;
	if (efi_env_type(bp) != efi_env::none) {
		if (u64 rsdp = efi_find_rsdp(bp))
			return rsdp;
	}
	return bios_find_rsdp();
}

} // namespace tarvo::boot
