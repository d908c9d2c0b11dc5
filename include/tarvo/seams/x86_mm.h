// The x86 memory services that do not exist yet: the layout of executable
// memory. Weak references: absent, the generic default layout is used.
// TLB flushing of user address spaces lives in mm/mm_lifecycle.cpp; it
// stays a weak reference here because host builds of the area code have
// no CPU that loads a user space (nothing cached to flush there).
#pragma once

namespace tarvo {

struct execmem_info;
struct mm_struct;

__attribute__((weak)) execmem_info* execmem_arch_setup();

__attribute__((weak)) void flush_tlb_mm_range(mm_struct* mm, unsigned long start, unsigned long end,
					      unsigned int stride_shift, bool freed_tables);

inline void user_tlb_flush(mm_struct* mm, unsigned long start, unsigned long end, bool freed_tables)
{
	if (flush_tlb_mm_range)
		flush_tlb_mm_range(mm, start, end, 12, freed_tables);
}

} // namespace tarvo
