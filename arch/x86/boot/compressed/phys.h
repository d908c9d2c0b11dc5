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

// A value at any physical address, aligned or not (the BIOS data area has both).
template <typename T>
T phys_read(u64 addr)
{
	T v;
	__builtin_memcpy(&v, phys_ptr(addr), sizeof(v));
	return v;
}

} // namespace tarvo::boot
