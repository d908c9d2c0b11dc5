// The slab's seam to the per-CPU allocator: where a cache's per-CPU
// records come from. The image takes them from the per-CPU allocator
// (slub_percpu.cpp); host builds of the slab supply their own area.
#pragma once

#include "slab.h"

namespace tarvo {

// One zeroed record per possible CPU, 16-byte aligned; NULL when out of
// memory.
[[nodiscard]] slab_cpu_state __percpu* slab_cpu_records_alloc();
void slab_cpu_records_free(slab_cpu_state __percpu* records);

// slab_cpus_flush (declared in slab.h) is defined beside them: in the image
// each online CPU flushes its own records, the host flushes them in turn.

} // namespace tarvo
