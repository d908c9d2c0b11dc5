// Number of set bits in a memory area.
#include <tarvo/bitmap.h>
#include <tarvo/bug.h>

namespace tarvo {

size_t memweight(const void* ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char* bitmap = static_cast<const unsigned char*>(ptr);

	for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(long)); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		// The bit count of the word run must fit the bitmap weight's
		// 32-bit bit numbers.
		BUG_ON(longs >= (1UL << 25) - 1);
		ret += bitmap_weight(reinterpret_cast<const unsigned long*>(bitmap), longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}

} // namespace tarvo
