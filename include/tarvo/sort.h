// In-place heapsort of arrays of fixed-size elements: no allocation, no
// recursion, O(n log n) in every case; usable in any context. Not stable.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using cmp_func_t = int (*)(const void* a, const void* b);
using cmp_r_func_t = int (*)(const void* a, const void* b, const void* priv);
using swap_func_t = void (*)(void* a, void* b, int size);

// Without a swap function, elements are swapped as 64-bit words, 32-bit
// words or bytes, whichever divides the element size.
void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void* priv);
void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

} // namespace tarvo
