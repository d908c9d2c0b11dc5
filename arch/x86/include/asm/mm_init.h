// Memory steps of the x86 start-up, in their order of call.
#pragma once

namespace tarvo {

// Architecture set-up, after the firmware map is in memblock: the direct
// mapping (loads the reference table) ...
void kernel_pagetables_build();
// ... and, at the memory/NUMA step, the memory map and the zones.
void x86_paging_setup();
// The memory-core step: hands boot memory to the page allocator and prints
// the memory banner.
void x86_mem_init();

} // namespace tarvo
