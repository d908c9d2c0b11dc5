// The decompressor proper: extract_kernel and unpack_kernel.
#pragma once

#include <tarvo/types.h>

namespace tarvo {
struct boot_params;
}

namespace tarvo::boot {

// Build constants that the payload object carries.
extern "C" const u64 z_input_len;
extern "C" const u64 z_output_len;
extern "C" const u64 z_kernel_total_size;
extern "C" const u8 input_data[];

extern boot_params* boot_params_ptr;
extern u32 spurious_nmi_count;
// Set by the entry code from check_boot_window() before the image moved.
extern "C" u32 boot_window_fault;

using error_callback = void (*)(const char* message);

// Entry offset from output, or -1 after error(message) for a decoding error.
long unpack_kernel(u8* output, u64 virt_addr, error_callback error);

void reset_boot_idt();

} // namespace tarvo::boot

extern "C" unsigned long extract_kernel(tarvo::boot_params* bp, unsigned long output);
