// Coherent DMA buffers: memory that the CPU and a device see alike without
// flushing, with the address the device uses for it.
//
// The smallest form of the layer: no IOMMU and no bounce buffers, so the
// bus address is the physical address, and buffers come from the page
// allocator below 4 GiB so that 32-bit devices reach them.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;

// Attributes of an allocation.
constexpr unsigned long DMA_ATTR_NO_WARN = 1ul << 8; // fail quietly

// A zeroed buffer of `size` bytes for `dev` and its bus address in *bus, or
// NULL.
[[nodiscard]] void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* bus, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device* dev, size_t size, void* cpu_addr, dma_addr_t bus, unsigned long attrs);

} // namespace tarvo
