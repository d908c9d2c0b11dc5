// The number of the running CPU, and the boot steps around starting the
// secondary CPUs.
//
// Only the boot CPU (0) runs until secondary CPUs are brought up.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

inline unsigned int raw_smp_processor_id() { return 0; }

// The delay after an INIT IPI, in microseconds ("cpu_init_udelay"); unset
// until the option or the CPU preparation chooses one.
constexpr u32 CPU_INIT_DELAY_UNSET = 0xffffffff;
extern u32 cpu_init_delay_us;

// The boot CPU's preparation, right after the per-CPU areas exist.
void smpboot_prepare_boot_cpu();

} // namespace tarvo
