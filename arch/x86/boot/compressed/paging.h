// Preparing boot_params and the paging mode before the image copies itself.
#pragma once

#include <tarvo/types.h>

namespace tarvo {
struct boot_params;
}

namespace tarvo::boot {

constexpr u64 TRAMPOLINE_32BIT_SIZE = 0x2000;

// With a non-zero sentinel the loader did not clear the page: keep only the
// fields a loader is known to fill.
void sanitize_boot_params(boot_params* bp);

// Where the 8 KiB paging trampoline goes below 1 MiB.
u64 find_trampoline_placement(const boot_params* bp);

extern u64 trampoline_32bit;

} // namespace tarvo::boot

extern "C" void configure_paging_mode(tarvo::boot_params* bp, tarvo::u64* top_table_page);
