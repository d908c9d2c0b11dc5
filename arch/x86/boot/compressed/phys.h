// Access to physical memory. The decompressor runs on identity maps, so a
// physical address is a pointer; host tests substitute a memory image.
#pragma once

#include <tarvo/types.h>

namespace tarvo::boot {

void* phys_ptr(u64 addr);

template <typename T>
T* phys(u64 addr)
{
	return static_cast<T*>(phys_ptr(addr));
}

} // namespace tarvo::boot
