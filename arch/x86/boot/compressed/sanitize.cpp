// boot_params cleaning and the trampoline's place: plain logic over the page
// and low memory.
#include "paging.h"
#include "phys.h"

#include "../bootparam.h"

#include <asm/bootparam_utils.h>


namespace tarvo::boot {

namespace {

constexpr u64 BIOS_START_MIN = 0x20000;
constexpr u64 BIOS_START_MAX = 0x9f000;

} // namespace

void sanitize_boot_params(boot_params* bp)
{
	static u8 scratch[sizeof(boot_params)];
	boot_params_clean(bp, scratch);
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
