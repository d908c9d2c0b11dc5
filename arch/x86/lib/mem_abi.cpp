// The memory primitives, by their C names (the compiler's calls for
// structure copies, zeroing and the __builtin_ forms) and by the library's
// names in namespace tarvo, which are the same functions here: the portable
// byte loops of lib/string.cpp give way to these in the image. The string
// instructions need no FPU state and are fast on every processor this
// kernel runs on.
#include <tarvo/string.h>

#include "rep_string.h"

using tarvo::u8;

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
	tarvo::x86::rep_copy_forward(dest, src, n);
	return dest;
}

void* memset(void* dest, int c, size_t n)
{
	tarvo::x86::rep_fill(dest, c, n);
	return dest;
}

void* memmove(void* dest, const void* src, size_t n)
{
	if (tarvo::x86::copy_overlaps_upward(dest, src, n))
		tarvo::x86::rep_copy_backward(dest, src, n);
	else
		tarvo::x86::rep_copy_forward(dest, src, n);
	return dest;
}

int memcmp(const void* a, const void* b, size_t n)
{
	auto* p = static_cast<const u8*>(a);
	auto* q = static_cast<const u8*>(b);
	for (size_t i = 0; i < n; i++) {
		if (p[i] != q[i])
			return p[i] < q[i] ? -1 : 1;
	}
	return 0;
}

} // extern "C"

namespace tarvo {

void* memcpy(void* dest, const void* src, size_t count) __attribute__((alias("memcpy")));
void* memset(void* s, int c, size_t count) __attribute__((alias("memset")));
void* memmove(void* dest, const void* src, size_t count) __attribute__((alias("memmove")));

} // namespace tarvo
