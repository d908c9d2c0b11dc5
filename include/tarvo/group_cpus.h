// Even CPU grouping: splits all possible CPUs into a number of groups of
// nearly equal size, hyper-thread siblings kept together, present CPUs
// first, for spreading interrupt vectors and queues of multi-queue devices.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/seams/topology.h>

namespace tarvo {

// numgrps masks owned by the caller (kfree), or NULL for 0 groups or when
// memory runs out.
[[nodiscard]] cpumask* group_cpus_evenly(unsigned int numgrps);

} // namespace tarvo
