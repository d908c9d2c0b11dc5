// Cleaning of a boot-parameter page filled by a loader that predates the
// `sentinel` byte: such loaders leave stale bytes everywhere but in the
// fields they know. Shared by the boot image and the kernel.
#pragma once

#include <asm/bootparam.h>

namespace tarvo {

struct boot_params_range {
	u32 offset;
	u32 length;
};

// The fields a loader fills; everything else is cleared.
inline constexpr boot_params_range boot_params_preserved[] = {
	{ 0x000, 0x40 },  // screen_info
	{ 0x040, 0x14 },  // apm_bios_info
	{ 0x058, 0x8 },   // tboot_addr
	{ 0x060, 0x10 },  // ist_info
	{ 0x080, 0x10 },  // hd0_info
	{ 0x090, 0x10 },  // hd1_info
	{ 0x0a0, 0x10 },  // sys_desc_table
	{ 0x0b0, 0x10 },  // olpc_ofw_header
	{ 0x1c0, 0x20 },  // efi_info
	{ 0x1e0, 0x4 },   // alt_mem_k
	{ 0x1e4, 0x4 },   // scratch
	{ 0x1e8, 0x1 },   // e820_entries
	{ 0x1e9, 0x1 },   // eddbuf_entries
	{ 0x1ea, 0x1 },   // edd_mbr_sig_buf_entries
	{ 0x290, 0x40 },  // edd_mbr_sig_buffer
	{ 0x1ec, 0x1 },   // listed as kbd_status; the page holds secure_boot here
	{ 0x1f1, 0x7b },  // hdr
	{ 0x2d0, 0xa00 }, // e820_table
	{ 0xd00, 0x1ec }, // eddbuf
	{ 0x13c, 0x4 },   // cc_blob_address
};

// When the page's sentinel is set, clears every byte outside the preserved
// fields. `scratch` is a 4 KiB buffer the caller provides.
inline void boot_params_clean(boot_params* bp, u8 (&scratch)[sizeof(boot_params)])
{
	if (!bp->sentinel)
		return;
	auto* page = reinterpret_cast<u8*>(bp);
	__builtin_memset(scratch, 0, sizeof(scratch));
	for (const auto& r : boot_params_preserved)
		__builtin_memcpy(scratch + r.offset, page + r.offset, r.length);
	__builtin_memcpy(page, scratch, sizeof(scratch));
}

} // namespace tarvo
