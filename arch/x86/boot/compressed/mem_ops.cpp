// Copying, filling and comparing memory a machine word at a time, with the
// string instructions. Shared by the real-mode setup (32-bit words, within
// its one segment, where ES equals DS) and the 64-bit decompressor and stub.
#include "mem_ops.h"

namespace tarvo::boot {

namespace {

constexpr size_t WORD = sizeof(unsigned long);

#ifdef __x86_64__
#define REP_MOVS_WORD "rep movsq"
#define REP_STOS_WORD "rep stosq"
#else
#define REP_MOVS_WORD "rep movsl"
#define REP_STOS_WORD "rep stosl"
#endif

} // namespace

void copy_ascending(void* dest, const void* src, size_t n)
{
	size_t words = n / WORD;
	size_t bytes = n % WORD;
	asm volatile(REP_MOVS_WORD "\n\t"
		     "mov %3, %2\n\t"
		     "rep movsb"
		     : "+D"(dest), "+S"(src), "+c"(words)
		     : "r"(bytes)
		     : "memory");
}

// From the top down, for a destination that lies inside the source: the odd
// bytes at the top first, then whole words.
void copy_descending(void* dest, const void* src, size_t n)
{
	if (!n)
		return;
	u8* d = static_cast<u8*>(dest) + n - 1;
	const u8* s = static_cast<const u8*>(src) + n - 1;
	size_t bytes = n % WORD;
	size_t words = n / WORD;
	asm volatile("std\n\t"
		     "rep movsb\n\t"
		     "sub %4, %0\n\t"
		     "sub %4, %1\n\t"
		     "mov %3, %2\n\t"
		     REP_MOVS_WORD "\n\t"
		     "cld"
		     : "+D"(d), "+S"(s), "+c"(bytes)
		     : "r"(words), "i"(WORD - 1)
		     : "memory", "cc");
}

void fill(void* dest, u8 value, size_t n)
{
	const unsigned long pattern = (~0UL / 0xff) * value;
	size_t words = n / WORD;
	size_t bytes = n % WORD;
	asm volatile(REP_STOS_WORD "\n\t"
		     "mov %3, %1\n\t"
		     "rep stosb"
		     : "+D"(dest), "+c"(words)
		     : "a"(pattern), "r"(bytes)
		     : "memory");
}

int compare(const void* a, const void* b, size_t n)
{
	const u8* s1 = static_cast<const u8*>(a);
	const u8* s2 = static_cast<const u8*>(b);
	size_t i = 0;
	// Skip the equal whole words; the first difference is then found bytewise.
	for (; i + WORD <= n; i += WORD) {
		unsigned long w1, w2;
		__builtin_memcpy(&w1, s1 + i, WORD);
		__builtin_memcpy(&w2, s2 + i, WORD);
		if (w1 != w2)
			break;
	}
	for (; i < n; i++) {
		if (s1[i] != s2[i])
			return s1[i] - s2[i];
	}
	return 0;
}

} // namespace tarvo::boot
