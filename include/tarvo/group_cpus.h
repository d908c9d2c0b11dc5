// Even CPU grouping: splits all possible CPUs into a number of groups of
// nearly equal size, hyper-thread siblings kept together, present CPUs
// first, for spreading interrupt vectors and queues of multi-queue devices.
#pragma once

#include <tarvo/cpumask.h>

namespace tarvo {

// A CPU's hyper-thread siblings including itself (the processor set-up
// code provides it; without it, every CPU stands alone).
__attribute__((weak)) const cpumask* topology_sibling_cpumask(unsigned int cpu);

// numgrps masks owned by the caller (kfree), or NULL for 0 groups or when
// memory runs out.
[[nodiscard]] cpumask* group_cpus_evenly(unsigned int numgrps);

} // namespace tarvo
