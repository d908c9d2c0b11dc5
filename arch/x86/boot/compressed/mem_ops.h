// The boot image's memory routines, word-wide; mem.cpp gives them the C
// names the compiler and the XZ decoder call.
#pragma once

#include <tarvo/types.h>

namespace tarvo::boot {

// Copies from the lowest byte up: safe when dest lies below src.
void copy_ascending(void* dest, const void* src, size_t n);
// Copies from the highest byte down: safe when dest lies above src.
void copy_descending(void* dest, const void* src, size_t n);
void fill(void* dest, u8 value, size_t n);
int compare(const void* a, const void* b, size_t n);

} // namespace tarvo::boot
