// The ACPI root pointer (RSDP) for boot_params.acpi_rsdp_addr, from the
// UEFI configuration table or by scanning BIOS memory.
#pragma once

#include <tarvo/types.h>

namespace tarvo {
struct boot_params;
}

namespace tarvo::boot {

struct efi_guid {
	u8 b[16];
};

enum class efi_env : int { efi64 = 0, efi32 = 1, none = 2 };

u64 find_acpi_root(const boot_params* bp);
efi_env efi_env_type(const boot_params* bp);
u64 efi_system_table_address(const boot_params* bp);
[[nodiscard]] int efi_conf_table(const boot_params* bp, u64* address, u32* count);
u64 find_vendor_table(const boot_params* bp, u64 address, u32 count, const efi_guid& guid);

// The first valid RSDP in [start, start + len), in 16-byte steps; 0 if none.
u64 scan_rsdp(u64 start, u64 len);

} // namespace tarvo::boot
