// Copying and filling with the string instructions: eight bytes per step
// (movsq/stosq), then the last few bytes one at a time. A step of a string
// instruction costs the same for a byte as for a word on processors and in
// emulators alike, so word steps are up to eight times fewer. The direction
// flag is clear on entry and on return, as the calling convention wants.
// Inline so that the same code is checked by the host tests.
#pragma once

#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo::x86 {

__always_inline void rep_copy_forward(void* dest, const void* src, size_t n)
{
	size_t words = n / 8, bytes = n % 8;
	asm volatile("rep movsq\n\t"
		     "mov %[bytes], %%rcx\n\t"
		     "rep movsb"
		     : "+D"(dest), "+S"(src), "+c"(words), [bytes] "+r"(bytes)
		     :
		     : "memory");
}

// For a destination above an overlapping source: from the last byte down,
// so that every source byte is read before it is overwritten.
__always_inline void rep_copy_backward(void* dest, const void* src, size_t n)
{
	size_t words = n / 8, bytes = n % 8;
	auto* d = static_cast<char*>(dest) + n - 1;
	auto* s = static_cast<const char*>(src) + n - 1;
	// The tail bytes first; then d and s stand on the last byte of the
	// last whole word, seven bytes past where movsq wants them.
	asm volatile("std\n\t"
		     "rep movsb\n\t"
		     "sub $7, %%rdi\n\t"
		     "sub $7, %%rsi\n\t"
		     "mov %[words], %%rcx\n\t"
		     "rep movsq\n\t"
		     "cld"
		     : "+D"(d), "+S"(s), "+c"(bytes), [words] "+r"(words)
		     :
		     : "memory", "cc");
}

__always_inline void rep_fill(void* dest, int c, size_t n)
{
	size_t words = n / 8, bytes = n % 8;
	unsigned long pattern = 0x0101010101010101UL * static_cast<unsigned char>(c);
	// Where byte steps are fast (ERMS) one run of stosb does it all.
	asm volatile(ALTERNATIVE("rep stosq\n\t"
				 "mov %[bytes], %%rcx\n\t"
				 "rep stosb",
				 "lea (%[bytes], %%rcx, 8), %%rcx\n\t"
				 "rep stosb",
				 ALT_FEATURE)
		     : "+D"(dest), "+c"(words), [bytes] "+r"(bytes)
		     : "a"(pattern), [alt_feature] "i"(X86_FEATURE_ERMS)
		     : "memory");
}

// Whether a copy from src to dest must run backwards: the destination
// starts inside the source.
__always_inline bool copy_overlaps_upward(const void* dest, const void* src, size_t n)
{
	auto d = reinterpret_cast<unsigned long>(dest), s = reinterpret_cast<unsigned long>(src);
	return d > s && d - s < n;
}

} // namespace tarvo::x86
