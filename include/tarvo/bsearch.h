// Binary search over a sorted array.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using cmp_func_t = int (*)(const void* a, const void* b);

// The matching element, or nullptr. The array must be sorted in the order
// `cmp(key, element)` defines.
void* bsearch(const void* key, const void* base, size_t num, size_t size, cmp_func_t cmp);

} // namespace tarvo
