// A cache's per-CPU records, from the per-CPU allocator.
#include <tarvo/percpu.h>

#include "slab_percpu.h"

namespace tarvo {

slab_cpu_state __percpu* slab_cpu_records_alloc()
{
	return static_cast<slab_cpu_state __percpu*>(
		__alloc_percpu_gfp(sizeof(slab_cpu_state), alignof(slab_cpu_state), GFP_KERNEL));
}

void slab_cpu_records_free(slab_cpu_state __percpu* records) { free_percpu(records); }

} // namespace tarvo
