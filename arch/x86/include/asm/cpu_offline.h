// What taking a CPU out of service needs of the topology and interrupt
// code, run on the CPU going offline with interrupts off.
#pragma once

namespace tarvo {

// It leaves every CPU's sibling, core, die and cache masks; its own are empty.
void cpu_sibling_maps_remove(unsigned int cpu);
// Its interrupts move to the CPUs that stay, and those pending at its
// local APIC are sent again.
void irq_vectors_fixup_offline();

} // namespace tarvo
