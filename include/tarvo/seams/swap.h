// Swap areas, which do not exist yet: the pages of swap in use or free. A
// weak reference: absent, there is no swap.
#pragma once

namespace tarvo {

extern long total_swap_pages __attribute__((weak));

} // namespace tarvo
