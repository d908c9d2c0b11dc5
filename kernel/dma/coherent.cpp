// Coherent DMA buffers straight from the page allocator: without an IOMMU
// the device addresses memory by its physical address, and on x86 the
// caches are coherent with device accesses.
#include <tarvo/dma_mapping.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>

namespace tarvo {

namespace {

// Zone and reclaim bits the caller may not choose: the buffer's place is
// this layer's decision, and it is always zeroed.
constexpr gfp_t placement_bits = GFP_DMA | __GFP_HIGHMEM | GFP_DMA32 | __GFP_COMP;

unsigned int buffer_order(size_t size)
{
	unsigned int order = 0;
	while ((static_cast<size_t>(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

} // namespace

void* dma_alloc_attrs(device*, size_t size, dma_addr_t* bus, gfp_t gfp, unsigned long attrs)
{
	if (!size)
		return nullptr;
	gfp = (gfp & ~placement_bits) | GFP_DMA32 | __GFP_ZERO;
	if (attrs & DMA_ATTR_NO_WARN)
		gfp |= __GFP_NOWARN;
	auto addr = reinterpret_cast<void*>(__get_free_pages(gfp, buffer_order(size)));
	if (!addr)
		return nullptr;
	*bus = virt_to_phys(addr);
	return addr;
}

void dma_free_attrs(device*, size_t size, void* cpu_addr, dma_addr_t, unsigned long)
{
	if (cpu_addr)
		free_pages(reinterpret_cast<unsigned long>(cpu_addr), buffer_order(size));
}

} // namespace tarvo
