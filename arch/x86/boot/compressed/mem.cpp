// The memory routines the compiler and the XZ decoder call, for the
// freestanding parts of the boot image.
#include "boot_string.h"
#include "console.h"
#include "mem_ops.h"

using namespace tarvo;

extern "C" {

int memcmp(const void* a, const void* b, size_t n) noexcept
{
	return boot::compare(a, b, n);
}

void* memset(void* s, int c, size_t n) noexcept
{
	boot::fill(s, static_cast<u8>(c), n);
	return s;
}

// Copies downwards when the destination lies inside the source.
void* memmove(void* dest, const void* src, size_t n) noexcept
{
	const u8* s = static_cast<const u8*>(src);
	u8* d = static_cast<u8*>(dest);
	if (d > s && d < s + n)
		boot::copy_descending(dest, src, n);
	else
		boot::copy_ascending(dest, src, n);
	return dest;
}

void* memcpy(void* dest, const void* src, size_t n) noexcept
{
	const u8* s = static_cast<const u8*>(src);
	u8* d = static_cast<u8*>(dest);
	if (d > s && d < s + n) {
		boot::print_warning("Avoiding potentially unsafe overlapping memcpy()!");
		return memmove(dest, src, n);
	}
	boot::copy_ascending(dest, src, n);
	return dest;
}

} // extern "C"
