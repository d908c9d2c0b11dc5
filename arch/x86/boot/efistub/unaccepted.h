// Memory the platform has not accepted yet: the bitmap table the kernel
// takes over, and acceptance of what the bitmap cannot describe.
#pragma once

#include "efi.h"

namespace tarvo {
struct boot_params;
}

namespace tarvo::efi {

struct boot_memmap_record;

struct unaccepted_memory_table {
	u32 version;
	u32 granule_size;
	u64 base_address;
	u64 size; // bytes of bitmap
	u8 bitmap[];
};
static_assert(sizeof(unaccepted_memory_table) == 24);

constexpr u64 UNACCEPTED_UNIT = 0x200000;

// Shared by the stub and the decompressor.
extern unaccepted_memory_table* unaccepted_table;

// Stub: before boot services end, and during the e820 conversion.
[[nodiscard]] efi_status create_unaccepted_table(u64 count, boot_memmap_record* map);
void mark_unaccepted(u64 start, u64 end);

// Decompressor: finds the table through boot_params' firmware information.
bool find_unaccepted_table(const boot_params* bp);
void accept_range(u64 start, u64 size);

// Accepts [start, end) now; halts when the platform cannot.
void accept_platform_range(u64 start, u64 end);

// Formats a fatal message with the stub's formatter and halts.
[[noreturn]] void boot_panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace tarvo::efi
