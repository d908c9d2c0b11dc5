// Bottom-up heapsort: the sift-down walks to a leaf along the larger
// children with one comparison per level, then backs up to where the
// element belongs, which needs about half the comparisons of the textbook
// sift.
//
// The loop is instantiated per comparison form (three-argument, or the
// two-argument one that sort() carries) and per swap (the caller's, or a
// built-in word swap), so that the built-in swaps are inlined and no call
// tests which form it has.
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

// Built-in swaps, whole words where the size allows. Addresses need not be
// aligned, so the words move through memcpy.
template <typename Word>
struct word_swap {
	void operator()(char* a, char* b, size_t size) const
	{
		for (size_t n = 0; n < size; n += sizeof(Word)) {
			Word t, u;
			__builtin_memcpy(&t, a + n, sizeof(Word));
			__builtin_memcpy(&u, b + n, sizeof(Word));
			__builtin_memcpy(a + n, &u, sizeof(Word));
			__builtin_memcpy(b + n, &t, sizeof(Word));
		}
	}
};

struct caller_swap {
	swap_func_t fn;
	void operator()(char* a, char* b, size_t size) const { fn(a, b, static_cast<int>(size)); }
};

struct cmp_three {
	cmp_r_func_t fn;
	const void* priv;
	int operator()(const char* a, const char* b) const { return fn(a, b, priv); }
};

struct cmp_two {
	cmp_func_t fn;
	int operator()(const char* a, const char* b) const { return fn(a, b); }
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

template <typename Cmp, typename Swap>
void heapsort(char* base, size_t num, size_t size, Cmp cmp, Swap swap)
{
	size_t n = num * size, a = (num / 2) * size;
	const size_t lowbit = size & -size;
	unsigned int shift = 0;

	if (!a)
		return;

	for (;;) {
		size_t b, c, d;

		if (a) {
			// Building the heap: sift down the next parent.
			a -= size << shift;
		} else if (n > 3 * size) {
			// Extracting: the two largest leave the heap per round.
			n -= size;
			swap(base, base + n, size);
			shift = cmp(base + size, base + 2 * size) <= 0;
			a = size << shift;
			n -= size;
			swap(base + a, base + n, size);
		} else {
			break;
		}

		// Down to a leaf along the larger children...
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = cmp(base + c, base + d) > 0 ? c : d;
		if (d == n) // a last child without a sibling
			b = c;
		// ...back up to where element a belongs...
		while (b != a && cmp(base + a, base + b) >= 0)
			b = parent(b, lowbit, size);
		// ...and rotate a into place along the path.
		c = b;
		while (b != a) {
			b = parent(b, lowbit, size);
			swap(base + b, base + c, size);
		}
	}
	n -= size;
	swap(base, base + n, size);
	if (n == size * 2 && cmp(base, base + size) > 0)
		swap(base, base + size, size);
}

template <typename Cmp>
void sort_with(char* base, size_t num, size_t size, Cmp cmp, swap_func_t swap)
{
	if (swap)
		heapsort(base, num, size, cmp, caller_swap{swap});
	else if (size % 8 == 0)
		heapsort(base, num, size, cmp, word_swap<u64>());
	else if (size % 4 == 0)
		heapsort(base, num, size, cmp, word_swap<u32>());
	else
		heapsort(base, num, size, cmp, word_swap<u8>());
}

} // namespace

void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void* priv)
{
	char* b = static_cast<char*>(base);
	if (!cmp && swap == swap_marker_wrapper) {
		const wrapper* w = static_cast<const wrapper*>(priv);
		sort_with(b, num, size, cmp_two{w->cmp}, w->swap);
		return;
	}
	sort_with(b, num, size, cmp_three{cmp, priv}, swap);
}

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	wrapper w{cmp, swap};
	sort_r(base, num, size, nullptr, swap_marker_wrapper, &w);
}

} // namespace tarvo
