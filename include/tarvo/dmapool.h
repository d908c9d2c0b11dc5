// DMA pools: small fixed-size blocks of coherent DMA memory carved from
// whole coherent buffers, optionally never crossing a power-of-two
// boundary. A device's pools are listed in its "pools" attribute.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;
struct dma_pool;

// A pool of `size`-byte blocks aligned to `align` (0: 1) that do not cross
// a multiple of `boundary` (0: no limit), or NULL for bad arguments or no
// memory.
[[nodiscard]] dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
// NULL is ignored. Blocks still in use are reported and their buffers kept.
void dma_pool_destroy(dma_pool* pool);

// A block and its bus address in *bus, or NULL.
[[nodiscard]] void* dma_pool_alloc(dma_pool* pool, gfp_t gfp, dma_addr_t* bus);
void dma_pool_free(dma_pool* pool, void* block, dma_addr_t bus);

// As dma_pool_create, destroyed when the driver detaches from `dev`.
[[nodiscard]] dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
// Destroys a managed pool now.
void dmam_pool_destroy(dma_pool* pool);

} // namespace tarvo
