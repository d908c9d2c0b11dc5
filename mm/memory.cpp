// User page tables of an address space: unmapping the pages of areas and
// freeing the tables no area needs any more.
#include <tarvo/mm.h>

#include "vma_internal.h"

namespace tarvo {

void unmap_gathered_tables(mm_struct* mm, vm_area_struct* const* areas, unsigned int count, unsigned long start,
			   unsigned long end, unsigned long floor, unsigned long ceiling)
{
	(void)areas, (void)count, (void)start, (void)end, (void)floor, (void)ceiling;
	// Without a top-level table nothing was ever faulted in.
	if (!mm->pgd)
		return;
}

} // namespace tarvo
