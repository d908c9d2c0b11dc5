// Reading firmware memory from the in-kernel tests of the firmware stub:
// what the stub leaves in memory the kernel does not map as RAM (ACPI
// reclaim tables, the firmware's own data) is read through a fixed slot.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Calls fn on the bytes of physical [pa, pa + n), one page piece at a time.
void efi_phys_walk(u64 pa, u64 n, void (*fn)(const u8* p, u64 len, void* ctx), void* ctx);

void efi_phys_read(u64 pa, void* out, u64 n);

template <typename T>
T efi_phys_get(u64 pa)
{
	T v;
	efi_phys_read(pa, &v, sizeof(v));
	return v;
}

} // namespace tarvo
