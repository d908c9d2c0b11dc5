// A cache's per-CPU records, from the per-CPU allocator, and their flush.
#include <tarvo/cpumask.h>
#include <tarvo/percpu.h>
#include <tarvo/smp.h>

#include "slab_percpu.h"

namespace tarvo {

slab_cpu_state __percpu* slab_cpu_records_alloc()
{
	return static_cast<slab_cpu_state __percpu*>(
		__alloc_percpu_gfp(sizeof(slab_cpu_state), alignof(slab_cpu_state), GFP_KERNEL));
}

void slab_cpu_records_free(slab_cpu_state __percpu* records) { free_percpu(records); }

namespace {

void flush_this_cpu(void* cache) { slab_cpu_flush_one(static_cast<kmem_cache*>(cache), smp_processor_id()); }

} // namespace

// A CPU changes its own record without a bus lock and with interrupts on,
// so another CPU may not take it over: each online CPU flushes its own in an
// interrupt (which its fast paths detect by the changed id). The records of
// CPUs that are not online are quiet. With one CPU online (all of start-up,
// interrupts off) the caller flushes them all itself.
void slab_cpus_flush(kmem_cache* s)
{
	unsigned int cpu;
	if (num_online_cpus() > 1) {
		on_each_cpu(flush_this_cpu, s, 1);
		for_each_possible_cpu(cpu) {
			if (!cpumask_test_cpu(cpu, cpu_online_mask))
				slab_cpu_flush_one(s, cpu);
		}
		return;
	}
	for_each_possible_cpu(cpu) slab_cpu_flush_one(s, cpu);
}

} // namespace tarvo
