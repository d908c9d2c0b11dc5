// The memory primitives the compiler calls by their C names (structure
// copies, zeroing, and the __builtin_ forms). The string instructions are
// fast on every processor this kernel runs on and need no FPU state.
#include <tarvo/types.h>

using tarvo::u8;

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
	void* ret = dest;
	asm volatile("rep movsb" : "+D"(dest), "+S"(src), "+c"(n) : : "memory");
	return ret;
}

void* memset(void* dest, int c, size_t n)
{
	void* ret = dest;
	asm volatile("rep stosb" : "+D"(dest), "+c"(n) : "a"(c) : "memory");
	return ret;
}

void* memmove(void* dest, const void* src, size_t n)
{
	auto* d = static_cast<u8*>(dest);
	auto* s = static_cast<const u8*>(src);
	if (d <= s || d >= s + n)
		return memcpy(dest, src, n);
	// Overlapping with the destination above: copy backwards.
	void* ret = dest;
	d += n - 1;
	s += n - 1;
	asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
	return ret;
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
