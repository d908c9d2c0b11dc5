// The vmalloc range allocator is linked into this binary for the user-copy
// checks; its own tests (free tree, pools, lazy purge, per-CPU chunk
// placement) live in tests/host/mm_vmalloc. Here: the seams it calls into
// the rest of the area code, which these tests never reach.
#include "../../../mm/vmalloc_internal.h"

namespace tarvo {

void vmap_flush_tlb_range(unsigned long, unsigned long) {}
void vmap_purge_notify(unsigned long*) {}
void vmap_blocks_purge_fragmented(bool) {}
void vmap_alloc_failed(unsigned long, unsigned long, unsigned long) {}

} // namespace tarvo
