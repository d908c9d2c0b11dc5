// CPU bookkeeping of the start-up driver and CPU hot-plug.
#pragma once

#include <tarvo/cpumask.h>

namespace tarvo {

extern cpumask __cpu_active_mask;
#define cpu_active_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_active_mask))
// CPUs on their way down (set for the whole walk down, cleared going up).
extern cpumask __cpu_dying_mask;
#define cpu_dying_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_dying_mask))
// CPUs that have run their starting steps at least once.
extern cpumask cpus_booted_once_mask;

// Marks the CPU running the start-up driver possible, present, online and active.
void boot_cpu_init(unsigned int cpu);

} // namespace tarvo
