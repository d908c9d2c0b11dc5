// The memory routines the compiler and the XZ decoder call, for the
// freestanding parts of the boot image.
#include "boot_string.h"
#include "console.h"

using namespace tarvo;

extern "C" {

int memcmp(const void* a, const void* b, size_t n) noexcept
{
	const u8* s1 = static_cast<const u8*>(a);
	const u8* s2 = static_cast<const u8*>(b);
	for (size_t i = 0; i < n; i++) {
		if (s1[i] != s2[i])
			return s1[i] - s2[i];
	}
	return 0;
}

void* memset(void* s, int c, size_t n) noexcept
{
	u8* d = static_cast<u8*>(s);
	for (size_t i = 0; i < n; i++)
		d[i] = static_cast<u8>(c);
	return s;
}

// Copies downwards when the destination lies inside the source.
void* memmove(void* dest, const void* src, size_t n) noexcept
{
	u8* d = static_cast<u8*>(dest);
	const u8* s = static_cast<const u8*>(src);
	if (d > s && d < s + n) {
		while (n--)
			d[n] = s[n];
	} else {
		for (size_t i = 0; i < n; i++)
			d[i] = s[i];
	}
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
	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
	return dest;
}

} // extern "C"
