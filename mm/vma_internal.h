// Declarations shared by the address-space files only.
#pragma once

#include <tarvo/mm.h>

namespace tarvo {

// Areas handed to the page-table side at a time by an unmap.
constexpr unsigned int detach_batch = 8;

// The class counter (exec, else stack, else data) that pages of an area
// with these flags count in, or none.
inline unsigned long* class_counter(unsigned long flags, unsigned long* exec, unsigned long* stack, unsigned long* data)
{
	if (vm_is_exec_mapping(flags))
		return exec;
	if (vm_is_stack_mapping(flags))
		return stack;
	return vm_is_data_mapping(flags) ? data : nullptr;
}

// Unmaps the pages of the gathered areas within [start, end) and frees the
// page tables between floor and ceiling (0: no bound) that no area needs.
void unmap_gathered_tables(mm_struct* mm, vm_area_struct* const* areas, unsigned int count, unsigned long start,
			   unsigned long end, unsigned long floor, unsigned long ceiling);

// Unmaps [start, end) (page aligned) beginning with its first area.
[[nodiscard]] int unmap_aligned_range(mm_struct* mm, vm_area_struct* first, unsigned long start, unsigned long end,
				      bool release_lock);

} // namespace tarvo
