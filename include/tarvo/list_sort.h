// Stable merge sort of a list in place, without allocation.
#pragma once

#include <tarvo/list.h>

namespace tarvo {

// A result > 0 means a sorts after b. On very long runs the final merge
// also calls cmp(priv, x, x) once per 256 elements it links; callers may
// yield the processor there (the result is ignored).
using list_cmp_func_t = int (*)(void* priv, const list_links* a, const list_links* b);

void list_sort(void* priv, list_links* head, list_cmp_func_t cmp);

} // namespace tarvo
