// Searches over bitmaps: first, next, last and n-th set or clear bit, also
// over the AND, OR and AND-NOT of two or three maps.
//
// Every search returns a bit number below `size`, or `size` when there is no
// such bit (the n-th forms: some value of at least `size`). Bits at or above
// `size` in the last word are never reported.
#pragma once

#include <tarvo/bitops.h>

namespace tarvo {

unsigned long _find_first_bit(const unsigned long* addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long* addr1, const unsigned long* addr2,
				      const unsigned long* addr3, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long* addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				 unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				    unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long _find_last_bit(const unsigned long* addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long* addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				    unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long* addr1, const unsigned long* addr2,
					const unsigned long* addr3, unsigned long size, unsigned long n);
// The 8-bit clump holding the next set bit at or after `offset`: its value
// goes to *clump, its first bit number is returned (or `size`).
unsigned long find_next_clump8(unsigned long* clump, const unsigned long* addr, unsigned long size,
			       unsigned long offset);

inline unsigned long find_first_bit(const unsigned long* addr, unsigned long size)
{
	return _find_first_bit(addr, size);
}

inline unsigned long find_first_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size)
{
	return _find_first_and_bit(addr1, addr2, size);
}

inline unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size)
{
	return _find_first_zero_bit(addr, size);
}

inline unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
	return _find_next_bit(addr, size, offset);
}

inline unsigned long find_next_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				       unsigned long offset)
{
	return _find_next_and_bit(addr1, addr2, size, offset);
}

inline unsigned long find_next_andnot_bit(const unsigned long* addr1, const unsigned long* addr2,
					  unsigned long size, unsigned long offset)
{
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

inline unsigned long find_next_or_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				      unsigned long offset)
{
	return _find_next_or_bit(addr1, addr2, size, offset);
}

inline unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
	return _find_next_zero_bit(addr, size, offset);
}

inline unsigned long find_last_bit(const unsigned long* addr, unsigned long size)
{
	return _find_last_bit(addr, size);
}

inline unsigned long find_nth_bit(const unsigned long* addr, unsigned long size, unsigned long n)
{
	return __find_nth_bit(addr, size, n);
}

#define for_each_set_bit(bit, addr, size)                                        \
	for ((bit) = 0; ((bit) = ::tarvo::find_next_bit((addr), (size), (bit))) < (size); (bit)++)

#define for_each_set_bit_from(bit, addr, size)                                   \
	for (; ((bit) = ::tarvo::find_next_bit((addr), (size), (bit))) < (size); (bit)++)

#define for_each_clear_bit(bit, addr, size)                                      \
	for ((bit) = 0; ((bit) = ::tarvo::find_next_zero_bit((addr), (size), (bit))) < (size); (bit)++)

#define for_each_set_clump8(start, clump, bits, size)                                              \
	for ((start) = ::tarvo::find_next_clump8(&(clump), (bits), (size), 0); (start) < (size);   \
	     (start) = ::tarvo::find_next_clump8(&(clump), (bits), (size), (start) + 8))

} // namespace tarvo
