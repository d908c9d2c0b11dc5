// Word-at-a-time bit searches. Each search is written once over a "fetch"
// that yields word i of the (combined) bitmap.
#include <tarvo/find.h>
#include <tarvo/minmax.h>

namespace tarvo {

namespace {

template <typename Fetch>
unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		unsigned long val = fetch(idx);
		if (val)
			return min(idx * BITS_PER_LONG + __ffs(val), size);
	}
	return size;
}

template <typename Fetch>
unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start)
{
	if (start >= size)
		return size;
	unsigned long idx = BIT_WORD(start);
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!tmp) {
		idx++;
		if (idx * BITS_PER_LONG >= size)
			return size;
		tmp = fetch(idx);
	}
	return min(idx * BITS_PER_LONG + __ffs(tmp), size);
}

// Position of the n-th (from 0) set bit of a word; 64 when there is none.
unsigned long word_nth_bit(unsigned long word, unsigned long n)
{
	while (word && n--)
		word &= word - 1;
	return word ? __ffs(word) : BITS_PER_LONG;
}

template <typename Fetch>
unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx;
	for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
		if (idx * BITS_PER_LONG + n >= size)
			return size;
		unsigned long tmp = fetch(idx);
		unsigned long w = hweight_long(tmp);
		if (w > n)
			return idx * BITS_PER_LONG + word_nth_bit(tmp, n);
		n -= w;
	}
	if (size % BITS_PER_LONG) {
		unsigned long tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
		if (hweight_long(tmp) > n)
			return idx * BITS_PER_LONG + word_nth_bit(tmp, n);
	}
	return size;
}

} // namespace

unsigned long _find_first_bit(const unsigned long* addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long* addr1, const unsigned long* addr2,
				      const unsigned long* addr3, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long* addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				 unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, offset);
}

unsigned long _find_next_andnot_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				    unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, offset);
}

unsigned long _find_next_or_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				unsigned long offset)
{
	return find_next([=](unsigned long i) { return addr1[i] | addr2[i]; }, size, offset);
}

unsigned long _find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
	return find_next([=](unsigned long i) { return ~addr[i]; }, size, offset);
}

unsigned long _find_last_bit(const unsigned long* addr, unsigned long size)
{
	if (size) {
		unsigned long mask = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;
		do {
			if (addr[idx] & mask)
				return idx * BITS_PER_LONG + __fls(addr[idx] & mask);
			mask = ~0UL;
		} while (idx--);
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long* addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				 unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long* addr1, const unsigned long* addr2, unsigned long size,
				    unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long* addr1, const unsigned long* addr2,
					const unsigned long* addr3, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size, n);
}

unsigned long find_next_clump8(unsigned long* clump, const unsigned long* addr, unsigned long size,
			       unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	offset &= ~7UL;
	// An aligned clump of 8 never straddles two words.
	*clump = (addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG)) & 0xff;
	return offset;
}

} // namespace tarvo
