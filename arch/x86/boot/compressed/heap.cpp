// Bump allocator of the boot image.
#include "heap.h"

namespace tarvo::boot {

boot_heap heap;

void boot_heap_init(unsigned long start, unsigned long size)
{
	heap.heap_start = start;
	heap.heap_end = start + size;
	heap.free_mem_ptr = start;
	heap.malloc_count = 0;
}

void* boot_malloc(long size)
{
	if (size < 0)
		return nullptr;
	if (!heap.free_mem_ptr)
		heap.free_mem_ptr = heap.heap_start;

	unsigned long p = (heap.free_mem_ptr + 3) & ~3UL;
	unsigned long next = p + static_cast<unsigned long>(size);
	if (next < p || next >= heap.heap_end)
		return nullptr;
	heap.free_mem_ptr = next;
	heap.malloc_count++;
	return reinterpret_cast<void*>(p);
}

void boot_free(void* ptr)
{
	if (!ptr)
		return;
	if (--heap.malloc_count == 0)
		heap.free_mem_ptr = heap.heap_start;
}

} // namespace tarvo::boot
