// boot_params cleaning and the trampoline's place: plain logic over the page
// and low memory.
#include "paging.h"
#include "phys.h"

#include "../bootparam.h"

#include <stddef.h>

namespace tarvo::boot {

namespace {

struct preserved_field {
	u32 offset;
	u32 len;
};

#define PRESERVE(field) {offsetof(boot_params, field), sizeof(boot_params::field)}

constexpr preserved_field preserved_fields[] = {
	PRESERVE(screen_info),
	PRESERVE(apm_bios_info),
	PRESERVE(tboot_addr),
	PRESERVE(ist_info),
	PRESERVE(hd0_info),
	PRESERVE(hd1_info),
	PRESERVE(sys_desc_table),
	PRESERVE(olpc_ofw_header),
	PRESERVE(efi_info),
	PRESERVE(alt_mem_k),
	PRESERVE(scratch),
	PRESERVE(e820_entries),
	PRESERVE(eddbuf_entries),
	PRESERVE(edd_mbr_sig_buf_entries),
	PRESERVE(edd_mbr_sig_buffer),
	PRESERVE(kbd_status),
	PRESERVE(hdr),
	PRESERVE(e820_table),
	PRESERVE(eddbuf),
	PRESERVE(cc_blob_address),
};

#undef PRESERVE

constexpr u64 BIOS_START_MIN = 0x20000;
constexpr u64 BIOS_START_MAX = 0x9f000;
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;

} // namespace

void sanitize_boot_params(boot_params* bp)
{
	if (!bp->sentinel)
		return;
	boot_params scratch_page;
	u8* clean = reinterpret_cast<u8*>(&scratch_page);
	const u8* src = reinterpret_cast<const u8*>(bp);
	for (size_t i = 0; i < sizeof(scratch_page); i++)
		clean[i] = 0;
	for (const preserved_field& f : preserved_fields) {
		for (u32 i = 0; i < f.len; i++)
			clean[f.offset + i] = src[f.offset + i];
	}
	u8* dst = reinterpret_cast<u8*>(bp);
	for (size_t i = 0; i < sizeof(scratch_page); i++)
		dst[i] = clean[i];
}

u64 find_trampoline_placement(const boot_params* bp)
{
	u64 limit = BIOS_START_MAX;
	u32 sig = bp->efi_info.efi_loader_signature;
	if (sig != EFI32_LOADER_SIGNATURE && sig != EFI64_LOADER_SIGNATURE) {
		u64 ebda_start = u64(phys_read<u16>(0x40e)) << 4;
		u64 bios_start = u64(phys_read<u16>(0x413)) << 10;
		if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
			bios_start = BIOS_START_MAX;
		if (ebda_start > BIOS_START_MIN && ebda_start < bios_start)
			bios_start = ebda_start;
		limit = bios_start & ~0xfffULL;
	}

	unsigned n = bp->e820_entries;
	if (n > E820_MAX_ENTRIES_ZEROPAGE)
		n = E820_MAX_ENTRIES_ZEROPAGE;
	for (int i = static_cast<int>(n) - 1; i >= 0; i--) {
		const boot_e820_entry& e = bp->e820_table[i];
		if (e.addr >= limit || e.type != E820_TYPE_RAM)
			continue;
		u64 end = e.addr + e.size;
		if (end > limit)
			end = limit;
		end &= ~0xfffULL;
		if (end < TRAMPOLINE_32BIT_SIZE || end - TRAMPOLINE_32BIT_SIZE < e.addr)
			continue;
		limit = end;
		break;
	}
	return limit - TRAMPOLINE_32BIT_SIZE;
}

} // namespace tarvo::boot
