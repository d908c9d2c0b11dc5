// What the boot image adds to the boot protocol's records (asm/bootparam.h):
// where the setup header sits in the file, and the 64-bit addresses that a
// loader splits over two fields.
#pragma once

#include <asm/bootparam.h>

namespace tarvo {

// File offset of the setup header in the image; equal to its offset in the page.
constexpr unsigned SETUP_HEADER_OFFSET = 0x1f1;
constexpr u32 SETUP_HEADER_MAGIC = 0x53726448; // "HdrS"

constexpr u32 E820_TYPE_RAM = 1;

// efi_info.efi_loader_signature of a 64-bit and a 32-bit UEFI loader.
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"

inline u64 boot_cmd_line_ptr(const boot_params* bp)
{
	return bp->hdr.cmd_line_ptr | (u64(bp->ext_cmd_line_ptr) << 32);
}

inline u64 boot_ramdisk_image(const boot_params* bp)
{
	return bp->hdr.ramdisk_image | (u64(bp->ext_ramdisk_image) << 32);
}

inline u64 boot_ramdisk_size(const boot_params* bp)
{
	return bp->hdr.ramdisk_size | (u64(bp->ext_ramdisk_size) << 32);
}

} // namespace tarvo
