// The vmalloc area code's side of the range allocator, recorded for tests.
#include "seams.h"

#include <tarvo/page.h>

#include "../../../mm/vmalloc_internal.h"

namespace vmalloc_host {

std::vector<std::pair<unsigned long, unsigned long>> flushes;
int full_purges;
unsigned long notifier_frees;
int failure_reports;

} // namespace vmalloc_host

namespace tarvo {

void vmap_flush_tlb_range(unsigned long start, unsigned long end) { vmalloc_host::flushes.emplace_back(start, end); }
void vmap_purge_notify(unsigned long* freed) { *freed += vmalloc_host::notifier_frees; }
void vmap_blocks_purge_fragmented(bool) { vmalloc_host::full_purges++; }
void vmap_alloc_failed(unsigned long, unsigned long, unsigned long) { vmalloc_host::failure_reports++; }
bool vmap_block_page_used(unsigned long) { return false; }
page* vmalloc_to_page(const void*) { return nullptr; }
bool current_may_see_kernel_addresses() { return true; }
// No pages behind the test window: the memory map is empty.
unsigned long page_offset_base;
mem_section** mem_section_roots;

} // namespace tarvo
