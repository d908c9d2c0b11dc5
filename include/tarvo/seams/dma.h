// What memory encryption asks of the DMA bounce-buffer pool, which does
// not exist yet: a new default size, and the pool converted to shared
// memory. Weak references; absent, there is no pool to size or convert.
#pragma once

namespace tarvo {

__attribute__((weak)) void swiotlb_adjust_size(unsigned long size);
__attribute__((weak)) void swiotlb_update_mem_attributes();

} // namespace tarvo
