// Graphics output of the firmware stub.
#pragma once

#include "efi.h"

namespace tarvo {
struct screen_info;
}

namespace tarvo::efi {

// 32 for the 8-bit-per-colour formats; for a bit-mask mode the span of its masks.
u32 bits_per_pixel_of(const efi_graphics_output_mode_info* info);

// Picks the GOP and its mode among the handles (size bytes of them) and describes it.
[[nodiscard]] efi_status configure_gop_output(screen_info* si, const efi_guid& guid, u64 size);

} // namespace tarvo::efi
