// TLB flushing of user address spaces, which the x86 MMU services will
// provide. A weak reference: while it is absent no user address space is
// ever loaded on a CPU, so there is nothing cached to flush.
#pragma once

namespace tarvo {

struct mm_struct;

__attribute__((weak)) void flush_tlb_mm_range(mm_struct* mm, unsigned long start, unsigned long end,
					      unsigned int stride_shift, bool freed_tables);

inline void user_tlb_flush(mm_struct* mm, unsigned long start, unsigned long end, bool freed_tables)
{
	if (flush_tlb_mm_range)
		flush_tlb_mm_range(mm, start, end, 12, freed_tables);
}

} // namespace tarvo
