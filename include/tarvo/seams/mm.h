// What of process address spaces is not built yet: a task's argument area,
// the per-area read lock the x86 page-fault handler tries first, the
// description of the area holding an address in fault reports, and the
// unmapping of a file range from every area that maps it.
// Weak references: absent, no task has arguments to copy, faults take the
// address-space lock, reports name no area and truncation leaves mapped
// pages mapped (they keep their own reference).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

// Bytes copied from the task's argument area, 0 without an address space.
__attribute__((weak)) int task_cmdline_copy(task_struct* task, char* buffer, size_t buflen);

struct vm_area_struct;

// The area holding address with its own read lock, or null.
__attribute__((weak)) vm_area_struct* area_read_lock_by_addr(mm_struct* mm, unsigned long address);
__attribute__((weak)) void area_read_unlock(vm_area_struct* area);
// " in <file>[start+size]" for the area holding ip, as a continuation.
__attribute__((weak)) void print_area_of_address(const char* prefix, unsigned long ip);

// A new user address space with the kernel's half of the top-level table
// and the architecture's context, and its release. Absent, fork builds the
// record itself (no CPU ever loads a user space then).
__attribute__((weak)) mm_struct* mm_alloc_fresh();
__attribute__((weak)) void mm_release(mm_struct* mm);

struct address_space;

// Removes the entries mapping bytes [start, start + len) of the file (len 0:
// to the end) from every area mapping it; with even_cows also the private
// copies made from those pages.
__attribute__((weak)) void unmap_mapping_range(address_space* mapping, s64 start, s64 len, int even_cows);

} // namespace tarvo
