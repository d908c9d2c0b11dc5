// The ACPI core, which does not exist yet: it is told the SCI's routing, and
// its CPPC library answers for each CPU's performance capabilities.
// Weak references: absent, nothing listens for the SCI and no CPU has CPPC
// capabilities.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void acpi_sci_set(u32 irq, u16 trigger, u16 polarity);

// The capabilities of a CPU's _CPC description that the x86 code reads.
struct cppc_perf_caps {
	u32 highest_perf;
	u32 nominal_perf;
};

__attribute__((weak)) int cppc_get_highest_perf(int cpu, u64* highest_perf);
__attribute__((weak)) int cppc_get_perf_caps(int cpu, cppc_perf_caps* caps);

} // namespace tarvo
