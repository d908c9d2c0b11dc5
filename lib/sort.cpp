// Bottom-up heapsort: the sift-down walks to a leaf along the larger
// children with one comparison per level, then backs up to where the
// element belongs, which needs about half the comparisons of the textbook
// sift.
#include <tarvo/sort.h>

namespace tarvo {

namespace {

// sort() hands its two-argument functions through this record.
struct wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

// Marks the swap argument when the comparison and swap sit in a wrapper.
void swap_marker_wrapper(void*, void*, int) {}

// Chosen when the caller gives no swap: whole words where the size allows.
// Addresses need not be aligned, so the words are moved through memcpy.
template <typename Word>
void swap_words(void* a, void* b, int size)
{
	char* pa = static_cast<char*>(a);
	char* pb = static_cast<char*>(b);
	for (int n = 0; n < size; n += sizeof(Word)) {
		Word t, u;
		__builtin_memcpy(&t, pa + n, sizeof(Word));
		__builtin_memcpy(&u, pb + n, sizeof(Word));
		__builtin_memcpy(pa + n, &u, sizeof(Word));
		__builtin_memcpy(pb + n, &t, sizeof(Word));
	}
}

swap_func_t default_swap(size_t size)
{
	if (size % 8 == 0)
		return swap_words<u64>;
	if (size % 4 == 0)
		return swap_words<u32>;
	return swap_words<u8>;
}

struct sorter {
	char* base;
	size_t size;
	cmp_r_func_t cmp;
	swap_func_t swap;
	const void* priv;

	int compare(size_t a, size_t b) const
	{
		if (swap == swap_marker_wrapper)
			return static_cast<const wrapper*>(priv)->cmp(base + a, base + b);
		return cmp(base + a, base + b, priv);
	}

	void exchange(size_t a, size_t b) const
	{
		if (swap == swap_marker_wrapper)
			static_cast<const wrapper*>(priv)->swap(base + a, base + b, static_cast<int>(size));
		else
			swap(base + a, base + b, static_cast<int>(size));
	}
};

// Byte offset of the parent of the element at byte offset i (i > 0).
// lowbit is the lowest set bit of the element size: with it, the odd
// element index test needs no division.
inline size_t parent(size_t i, size_t lowbit, size_t size)
{
	i -= size;
	i -= size & -(i & lowbit);
	return i / 2;
}

} // namespace

void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void* priv)
{
	size_t n = num * size, a = (num / 2) * size;
	const size_t lowbit = size & -size;

	if (!a)
		return;

	if (!swap)
		swap = default_swap(size);
	sorter s{static_cast<char*>(base), size, cmp, swap, priv};

	unsigned int shift = 0;
	for (;;) {
		size_t b, c, d;

		if (a) {
			// Building the heap: sift down the next parent.
			a -= size << shift;
		} else if (n > 3 * size) {
			// Extracting: the two largest leave the heap per round.
			n -= size;
			s.exchange(0, n);
			shift = s.compare(size, 2 * size) <= 0;
			a = size << shift;
			n -= size;
			s.exchange(a, n);
		} else {
			break;
		}

		// Down to a leaf along the larger children...
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = s.compare(c, d) > 0 ? c : d;
		if (d == n) // a last child without a sibling
			b = c;
		// ...back up to where element a belongs...
		while (b != a && s.compare(a, b) >= 0)
			b = parent(b, lowbit, size);
		// ...and rotate a into place along the path.
		c = b;
		while (b != a) {
			b = parent(b, lowbit, size);
			s.exchange(b, c);
		}
	}
	n -= size;
	s.exchange(0, n);
	if (n == size * 2 && s.compare(0, size) > 0)
		s.exchange(0, size);
}

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	if (!swap)
		swap = default_swap(size);
	wrapper w{cmp, swap};
	sort_r(base, num, size, nullptr, swap_marker_wrapper, &w);
}

} // namespace tarvo
