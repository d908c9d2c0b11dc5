// The x86 CPU topology's sibling masks, which do not exist yet. A weak
// reference: absent, every CPU stands alone.
#pragma once

namespace tarvo {

struct cpumask;

// A CPU's hyper-thread siblings including itself.
__attribute__((weak)) const cpumask* topology_sibling_cpumask(unsigned int cpu);

} // namespace tarvo
