// What code outside mm/ asks of an address space and its areas without
// reaching into their records: the x86 fault handler (the current space, an
// area's access bits) and frame-mapping tracking (an area's span, its flags
// word, written under the area's write lock, and its first mapped frame).
#pragma once

#include <tarvo/mm_fault.h>

namespace tarvo {

// The current task's address space, or null for a kernel thread.
[[nodiscard]] mm_struct* current_mm();
// The area's vmf::read/write/exec bits.
[[nodiscard]] unsigned long area_access_flags(const vm_area_struct* area);
void area_span(const vm_area_struct* area, unsigned long* start, unsigned long* end);
[[nodiscard]] unsigned long* area_flags_word(vm_area_struct* area);
// The physical address and entry bits of the first mapped page; false when
// none is present.
[[nodiscard]] bool area_first_frame(vm_area_struct* area, u64* paddr, u64* prot);

} // namespace tarvo
