// The real-mode trampoline: a blob in the kernel image copied below 1 MiB,
// where secondary processors start in 16-bit real mode and leave for the
// kernel's 64-bit start-up path.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// The blob's header, at the start of the area: offsets within the area.
struct realmode_header {
	u32 text_start; // the STARTUP page: where a processor begins
	u32 ro_end; // end of the code, read-only from text_start on
	u32 tr_header; // the trampoline_header
	u32 tr_pgd; // the trampoline's top-level page table
	u32 ident_pud; // its identity map of low memory
};

// Filled by the kernel before a processor goes through.
struct trampoline_header {
	u64 entry; // the kernel's 64-bit start-up entry
	u64 efer; // EFER with long mode active cleared
	u32 cr4; // CR4 while entering long mode
	u32 lock; // bit 0 held while a processor uses the shared stack
};

// Applies the relocation table `relocs` (a count of segment relocations and
// their offsets, then a count of linear relocations and theirs) to a copy
// of the blob of `size` bytes placed at physical address `phys`: each
// segment field (16 bits) receives phys / 16, each linear field (32 bits)
// gains phys. -EINVAL, with nothing changed, when a field lies outside the
// copy, the table runs past `relocs_len` words, or phys is not below 1 MiB
// on a 16-byte boundary.
[[nodiscard]] int realmode_relocate(u8* area, size_t size, const u32* relocs, size_t relocs_len, u32 phys);

// Bytes still needed for the area: the blob rounded up to whole pages while
// no area is placed, 0 once one is.
[[nodiscard]] size_t realmode_size_needed();
// Records `phys` (below 1 MiB, page-aligned) as the area.
void realmode_place(phys_addr_t phys);
// Reserves the area from boot memory below 1 MiB (architecture set-up).
void realmode_reserve();

// Once set up: the physical address a STARTUP interrupt points processors
// at, and the lock word the start-up path releases (null before set-up).
[[nodiscard]] u32 realmode_start_ip();
extern "C" u32* trampoline_lock;

} // namespace tarvo
