// Single bits of machine words: masks, population counts, bit scans, and
// the atomic and non-atomic bit operations on arrays of words.
//
// Bit k of an array lives in word k / 64 at position k % 64 (least
// significant bit first).
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

constexpr unsigned int BITS_PER_BYTE = 8;
constexpr unsigned int BITS_PER_LONG = 64;

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
// Bits l..h set (h >= l).
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (63 - (h))))
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (63 - (h))))

constexpr unsigned long BIT_MASK(unsigned long nr) { return 1UL << (nr % BITS_PER_LONG); }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_LONGS(unsigned long nr) { return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_U32(unsigned long nr) { return (nr + 31) / 32; }
constexpr unsigned long BITS_TO_BYTES(unsigned long nr) { return (nr + 7) / 8; }

// The word bits at and above `start % 64`, and the valid bits of the last
// word of an `nbits`-bit map (all 64 when nbits is a multiple of 64).
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start) { return ~0UL << (start & 63); }
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits) { return ~0UL >> (-nbits & 63); }

// Software population counts. They stay out of line so the compiler never
// turns them into a call to a runtime helper the kernel does not link.
unsigned int __sw_hweight32(u32 w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight8(u8 w) { return __sw_hweight32(w); }
inline unsigned int hweight16(u16 w) { return __sw_hweight32(w); }
inline unsigned int hweight32(u32 w) { return __sw_hweight32(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight64(w); }

// Trailing and leading zero counts with defined results for 0: the
// trailing forms give 64, the leading forms the operand width.
int __ctzsi2(int val);
int __ctzdi2(long val);
int __clzsi2(u32 val);
int __clzdi2(u64 val);

// Index of the lowest / highest set bit; the word must not be 0.
__always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
__always_inline unsigned long __fls(unsigned long word) { return 63 - __builtin_clzl(word); }
// Index of the lowest clear bit; the word must not be all ones.
__always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

// 1-based positions; 0 when no bit is set.
__always_inline int ffs(int x) { return x ? __builtin_ctz(x) + 1 : 0; }
__always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
__always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
__always_inline unsigned int fls_long(unsigned long x) { return fls64(x); }

constexpr u32 rol32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> (-s & 31)); }
constexpr u32 ror32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << (-s & 31)); }
constexpr u64 rol64(u64 w, unsigned int s) { return (w << (s & 63)) | (w >> (-s & 63)); }
constexpr u64 ror64(u64 w, unsigned int s) { return (w >> (s & 63)) | (w << (-s & 63)); }

// Atomic bit operations: safe against other CPUs changing the same word.
__always_inline void set_bit(unsigned long nr, volatile unsigned long* addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

__always_inline void clear_bit(unsigned long nr, volatile unsigned long* addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

__always_inline void change_bit(unsigned long nr, volatile unsigned long* addr)
{
	__atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

__always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long* addr)
{
	return __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

__always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long* addr)
{
	return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

// Non-atomic forms, for words nobody else writes concurrently.
__always_inline void __set_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
__always_inline void __clear_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
__always_inline void __change_bit(unsigned long nr, unsigned long* addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }

__always_inline bool __test_and_set_bit(unsigned long nr, unsigned long* addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
	return old;
}

__always_inline bool __test_and_clear_bit(unsigned long nr, unsigned long* addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
	return old;
}

__always_inline bool test_bit(unsigned long nr, const volatile unsigned long* addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

} // namespace tarvo
