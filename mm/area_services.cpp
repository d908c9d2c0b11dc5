// What the x86 fault handler and frame-mapping tracking ask of an area.
#include <tarvo/sched.h>
#include <tarvo/mm_area.h>
#include <tarvo/vm_area.h>

#include "vma_internal.h"

namespace tarvo {

mm_struct* current_mm() { return get_current()->mm; }

unsigned long area_access_flags(const vm_area_struct* area) { return area->vm_flags & vmf::access; }

void area_span(const vm_area_struct* area, unsigned long* start, unsigned long* end)
{
	*start = area->start;
	*end = area->end;
}

unsigned long* area_flags_word(vm_area_struct* area) { return &area->vm_flags; }

bool area_first_frame(vm_area_struct* area, u64* paddr, u64* prot)
{
	constexpr u64 frame_mask = 0x000ffffffffff000ULL;
	for (unsigned long addr = area->start; addr < area->end; addr += PAGE_BYTES) {
		const u64* slot = user_leaf_slot(area->mm, addr, false);
		if (slot && (*slot & 1)) {
			*paddr = *slot & frame_mask;
			*prot = *slot & ~frame_mask;
			return true;
		}
	}
	return false;
}

} // namespace tarvo
