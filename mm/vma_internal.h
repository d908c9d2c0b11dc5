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

// Zaps [start, end) of an area; without with_private_copies the anonymous
// copies of file pages in private mappings stay.
void zap_area_file_range(vm_area_struct* area, unsigned long start, unsigned long end, bool with_private_copies);

// The leaf entry of an address, its tables allocated when asked; null when
// a table is missing (or could not be allocated). Entries change under
// the address space's tables_lock.
u64* user_leaf_slot(mm_struct* mm, unsigned long address, bool alloc);

// Calls fn for the page behind each mapped entry of [start, end) of the area
// (tables_lock held: fn must not sleep).
void for_each_mapped_page(vm_area_struct* area, unsigned long start, unsigned long end, void (*fn)(page*, void*),
			  void* arg);
// vec[i] = 1 for each page of [start, end) with a mapped entry; entries
// without a table are left as they are.
void entries_residency(vm_area_struct* area, unsigned long start, unsigned long end, unsigned char* vec);

// Faults in [start, end) (read side of mmap_lock held): writable private
// areas are faulted for writing so that copy-on-write happens now. 0,
// -EFAULT for a hole or an inaccessible area, -ENOMEM when out of memory.
[[nodiscard]] int populate_span(mm_struct* mm, unsigned long start, unsigned long end, bool ignore_errors);

// Unmaps [start, end) (page aligned) beginning with its first area.
[[nodiscard]] int unmap_aligned_range(mm_struct* mm, vm_area_struct* first, unsigned long start, unsigned long end,
				      bool release_lock);

// The page-rounded end of [start, start + length) for the calls that refuse
// an unaligned start or a length that wraps with -EINVAL: 0 or -EINVAL.
[[nodiscard]] inline int rounded_range_end(unsigned long start, unsigned long length, unsigned long* end)
{
	const unsigned long rounded = page_round_up(length);
	if (!page_aligned(start) || (length && !rounded) || start + rounded < start)
		return -EINVAL;
	*end = start + rounded;
	return 0;
}

} // namespace tarvo
