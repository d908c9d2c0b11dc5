// The number of the running CPU, and the boot steps around starting the
// secondary CPUs.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct cpumask;

// The running CPU's number, from its per-CPU area (the GS base).
inline unsigned int raw_smp_processor_id()
{
	extern unsigned int cpu_number;
	unsigned int cpu;
	asm volatile("movl %%gs:%c1, %0" : "=r"(cpu) : "i"(&cpu_number));
	return cpu;
}

// The delay after an INIT IPI, in microseconds ("cpu_init_udelay"); unset
// until the option or the CPU preparation chooses one.
constexpr u32 CPU_INIT_DELAY_UNSET = 0xffffffff;
extern u32 cpu_init_delay_us;
struct x86_cpu_info;
// The delay a processor like `c` needs after INIT: 0 or 10000.
[[nodiscard]] u32 init_delay_for(const x86_cpu_info* c);

// The boot CPU's preparation, right after the per-CPU areas exist.
void smpboot_prepare_boot_cpu();
// Starts the present secondary CPUs and logs the summary (first process).
void smp_bringup_secondary_cpus();
void smpboot_cpus_done();
// Switches off what only secondary CPUs need ("nosmp", "maxcpus=0").
void smpboot_disable_smp_support();
// A secondary CPU's first C code, reached from the trampoline.
[[noreturn]] void x86_ap_start();

// Each CPU's masks of CPUs sharing its core (siblings), package, die,
// last-level cache and level-2 cache; built as the CPU comes up.
void cpu_sibling_maps_build(unsigned int cpu);
const cpumask* topology_sibling_cpumask(unsigned int cpu);
const cpumask* topology_core_cpumask(unsigned int cpu);
const cpumask* topology_die_cpumask(unsigned int cpu);
const cpumask* cpu_llc_shared_mask(unsigned int cpu);
const cpumask* cpu_clustergroup_mask(unsigned int cpu);
extern unsigned int smt_threads_max;

} // namespace tarvo
