// The boot heap: a bump allocator over a fixed area with a count of live
// blocks; when the count drops to zero the whole heap is free again.
#pragma once

#include <tarvo/types.h>

namespace tarvo::boot {

struct boot_heap {
	unsigned long heap_start;
	unsigned long heap_end;
	unsigned long free_mem_ptr;
	int malloc_count;
};

extern boot_heap heap;

void boot_heap_init(unsigned long start, unsigned long size);
void* boot_malloc(long size);
void boot_free(void* ptr);

} // namespace tarvo::boot
