// CPU bookkeeping of the start-up driver and (later) CPU hot-plug.
#pragma once

#include <tarvo/cpumask.h>

namespace tarvo {

extern cpumask __cpu_active_mask;
#define cpu_active_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_active_mask))

// Marks the CPU running the start-up driver possible, present, online and active.
void boot_cpu_init(unsigned int cpu);

} // namespace tarvo
