// Bitmaps of any length: arrays of 64-bit words with a caller-supplied bit
// count. Bit k is bit k % 64 of word k / 64.
//
// Bits at and above the count in the last word (the tail) lie outside the
// map. Comparisons and counts look only inside; the operations that say
// "over all words" also change the tail. None of these operations lock: the
// caller serialises access (bitmap_remap sets bits atomically).
#pragma once

#include <tarvo/bitops.h>
#include <tarvo/find.h>
#include <tarvo/gfp_types.h>

namespace tarvo {

#define DECLARE_BITMAP(name, bits) unsigned long name[::tarvo::BITS_TO_LONGS(bits)]

bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits);
bool bitmap_or_matches(const unsigned long* a, const unsigned long* b, const unsigned long* c, unsigned int nbits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits);
bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_replace(unsigned long* dst, const unsigned long* old, const unsigned long* newp,
		      const unsigned long* mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits);
bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long* a, unsigned int nbits);
unsigned int __bitmap_weight_and(const unsigned long* a, const unsigned long* b, unsigned int nbits);
unsigned int __bitmap_weight_andnot(const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_set(unsigned long* map, unsigned int start, int len);
void __bitmap_clear(unsigned long* map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long* dst, const unsigned long* src, unsigned int first, unsigned int cut,
		unsigned int nbits);

// First index >= start of `nr` clear bits, aligned so that
// (index + align_offset) & align_mask == 0. A value above `size` means there
// is no room.
unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask, unsigned long align_offset);
// Finds and sets `count` clear bits that do not cross a multiple of
// `boundary_size` (counted from `shift`); returns the first, or ~0UL.
unsigned long bitmap_area_alloc_bounded(unsigned long* map, unsigned long size, unsigned long start,
					unsigned int count, unsigned long shift, unsigned long boundary_size,
					unsigned long align_mask);

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
		  const unsigned long* newp, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* newp, int bits);

// Set bits in `bytes` bytes at `ptr`.
size_t memweight(const void* ptr, size_t bytes);

void bitmap_from_arr32(unsigned long* bitmap, const u32* buf, unsigned int nbits);
void bitmap_to_arr32(u32* buf, const unsigned long* bitmap, unsigned int nbits);

[[nodiscard]] unsigned long* bitmap_alloc(unsigned int nbits, gfp_t flags);
[[nodiscard]] unsigned long* bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long* bitmap);

// Text forms: the hexadecimal mask form ("ff,ffffffff") and the list form
// ("0-3,8,16-31:2/4"). On failure the map may hold a partial result, so
// callers that must keep the old value parse into a temporary.
[[nodiscard]] int bitmap_parse(const char* buf, unsigned int buflen, unsigned long* maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits);
int bitmap_print_bitmask_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count);
int bitmap_print_list_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count);

// Inline forms for any length.
inline void bitmap_zero(unsigned long* dst, unsigned int nbits)
{
	__builtin_memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

inline void bitmap_fill(unsigned long* dst, unsigned int nbits)
{
	__builtin_memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

inline void bitmap_copy(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
	__builtin_memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

inline bool bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}

inline void bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}

inline void bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}

inline bool bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}

inline void bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}

inline bool bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}

inline bool bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}

inline bool bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}

inline bool bitmap_empty(const unsigned long* src, unsigned int nbits)
{
	return find_first_bit(src, nbits) == nbits;
}

inline bool bitmap_full(const unsigned long* src, unsigned int nbits)
{
	return find_first_zero_bit(src, nbits) == nbits;
}

inline unsigned int bitmap_weight(const unsigned long* src, unsigned int nbits)
{
	return __bitmap_weight(src, nbits);
}

inline void bitmap_set(unsigned long* map, unsigned int start, unsigned int nbits)
{
	__bitmap_set(map, start, static_cast<int>(nbits));
}

inline void bitmap_clear(unsigned long* map, unsigned int start, unsigned int nbits)
{
	__bitmap_clear(map, start, static_cast<int>(nbits));
}

inline void bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}

inline void bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_left(dst, src, shift, nbits);
}

inline unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size, unsigned long start,
						unsigned int nr, unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

} // namespace tarvo
