// Out-of-line operations on bitmaps of any length.
#include <tarvo/bitmap.h>
#include <tarvo/bug.h>
#include <tarvo/minmax.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

// Number of bits below nbits set in the word-wise combination of the maps.
template <typename Combine>
unsigned int weight_of(Combine combine, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;
	for (k = 0; k < lim; k++)
		w += hweight_long(combine(k));
	if (nbits % BITS_PER_LONG)
		w += hweight_long(combine(k) & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

// True when combine(k) is zero for every word, looking only below nbits.
template <typename Combine>
bool none_of(Combine combine, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (combine(k))
			return false;
	if (nbits % BITS_PER_LONG)
		if (combine(k) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

// dst = combine(k) with the partial last word masked; true when any bit is set.
template <typename Combine>
bool store_masked(unsigned long* dst, Combine combine, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = combine(k));
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = combine(k) & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

// dst = combine(k) over all words, tail included.
template <typename Combine>
void store_all(unsigned long* dst, Combine combine, unsigned int nbits)
{
	unsigned int nr = BITS_TO_LONGS(nbits);
	for (unsigned int k = 0; k < nr; k++)
		dst[k] = combine(k);
}

} // namespace

bool __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return none_of([=](unsigned int k) { return a[k] ^ b[k]; }, nbits);
}

bool bitmap_or_matches(const unsigned long* a, const unsigned long* b, const unsigned long* c, unsigned int nbits)
{
	return none_of([=](unsigned int k) { return (a[k] | b[k]) ^ c[k]; }, nbits);
}

bool __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return !none_of([=](unsigned int k) { return a[k] & b[k]; }, nbits);
}

bool __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return none_of([=](unsigned int k) { return a[k] & ~b[k]; }, nbits);
}

void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits)
{
	store_all(dst, [=](unsigned int k) { return ~src[k]; }, nbits);
}

bool __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return store_masked(dst, [=](unsigned int k) { return a[k] & b[k]; }, nbits);
}

bool __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return store_masked(dst, [=](unsigned int k) { return a[k] & ~b[k]; }, nbits);
}

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	store_all(dst, [=](unsigned int k) { return a[k] | b[k]; }, nbits);
}

void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	store_all(dst, [=](unsigned int k) { return a[k] ^ b[k]; }, nbits);
}

void __bitmap_replace(unsigned long* dst, const unsigned long* old, const unsigned long* newp,
		      const unsigned long* mask, unsigned int nbits)
{
	store_all(dst, [=](unsigned int k) { return (old[k] & ~mask[k]) | (newp[k] & mask[k]); }, nbits);
}

unsigned int __bitmap_weight(const unsigned long* a, unsigned int nbits)
{
	return weight_of([=](unsigned int k) { return a[k]; }, nbits);
}

unsigned int __bitmap_weight_and(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return weight_of([=](unsigned int k) { return a[k] & b[k]; }, nbits);
}

unsigned int __bitmap_weight_andnot(const unsigned long* a, const unsigned long* b, unsigned int nbits)
{
	return weight_of([=](unsigned int k) { return a[k] & ~b[k]; }, nbits);
}

namespace {

// Applies op(word, mask) to the words holding bits start .. start + len - 1:
// a first partial mask, whole words, then a last partial mask.
template <typename Op>
void bitmap_range(unsigned long* map, unsigned int start, int len, Op op)
{
	unsigned long* p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_in_word >= 0) {
		op(*p, mask);
		len -= bits_in_word;
		bits_in_word = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (len) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		op(*p, mask);
	}
}

} // namespace

void __bitmap_set(unsigned long* map, unsigned int start, int len)
{
	bitmap_range(map, start, len, [](unsigned long& w, unsigned long m) { w |= m; });
}

void __bitmap_clear(unsigned long* map, unsigned int start, int len)
{
	bitmap_range(map, start, len, [](unsigned long& w, unsigned long m) { w &= ~m; });
}

void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;
		// With rem == 0 the upper word would shift by 64: leave it out.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	// A shift beyond the map clears all of it and nothing more.
	off = min(off, lim);
	if (off)
		__builtin_memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (k = static_cast<int>(lim) - static_cast<int>(off) - 1; k >= 0; k--) {
		unsigned long upper, lower;
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	off = min(off, lim);
	if (off)
		__builtin_memset(dst, 0, off * sizeof(unsigned long));
}

void bitmap_cut(unsigned long* dst, const unsigned long* src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned long keep = 0, carry;
	unsigned int i;

	if (first % BITS_PER_LONG)
		keep = src[first / BITS_PER_LONG] & ~BITMAP_FIRST_WORD_MASK(first);

	__builtin_memmove(dst, src, len * sizeof(*dst));

	while (cut--) {
		for (i = first / BITS_PER_LONG; i < len; i++) {
			carry = (i < len - 1) ? dst[i + 1] & 1UL : 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}

	dst[first / BITS_PER_LONG] &= BITMAP_FIRST_WORD_MASK(first);
	dst[first / BITS_PER_LONG] |= keep;
}

unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask, unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

unsigned long bitmap_area_alloc_bounded(unsigned long* map, unsigned long size, unsigned long start,
					unsigned int count, unsigned long shift, unsigned long boundary_size,
					unsigned long align_mask)
{
	// The last bit of the map is never handed out.
	unsigned long limit = size - 1;
	BUG_ON(boundary_size == 0 || (boundary_size & (boundary_size - 1)));

	for (;;) {
		unsigned long index = bitmap_find_next_zero_area_off(map, limit, start, count, align_mask, 0);
		if (index >= limit)
			return ~0UL;
		if (((shift + index) & (boundary_size - 1)) + count <= boundary_size) {
			__bitmap_set(map, index, count);
			return index;
		}
		// The run would cross a boundary: go on from the next one. A run
		// longer than a boundary then walks off the map instead of
		// finding the same place forever.
		start = ((shift + index) / boundary_size + 1) * boundary_size - shift;
	}
}

namespace {

// Number of set bits below pos, or -1 when pos is outside the map or clear.
int bitmap_pos_to_ord(const unsigned long* buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return static_cast<int>(__bitmap_weight(buf, pos));
}

} // namespace

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
		  const unsigned long* newp, unsigned int nbits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	unsigned int w = bitmap_weight(newp, nbits);
	unsigned int oldbit;
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);
		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(find_nth_bit(newp, nbits, n % w), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* newp, int bits)
{
	unsigned int w = bitmap_weight(newp, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w == 0)
		return oldbit;
	return static_cast<int>(min(find_nth_bit(newp, bits, n % w), static_cast<unsigned long>(bits)));
}

void bitmap_from_arr32(unsigned long* bitmap, const u32* buf, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);
	for (i = 0; i < halfwords; i++) {
		if (i % 2 == 0)
			bitmap[i / 2] = buf[i];
		else
			bitmap[i / 2] |= static_cast<unsigned long>(buf[i]) << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32* buf, const unsigned long* bitmap, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);
	for (i = 0; i < halfwords; i++)
		buf[i] = static_cast<u32>(bitmap[i / 2] >> (32 * (i % 2)));
	if (nbits % BITS_PER_LONG)
		buf[halfwords - 1] &= ~0U >> (-nbits & 31);
}

unsigned long* bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return static_cast<unsigned long*>(kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long* bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long* bitmap)
{
	kfree(bitmap);
}

} // namespace tarvo
