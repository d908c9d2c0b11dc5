// Claims on the performance-counter and event-select registers, so that
// two in-kernel users (the NMI watchdog, profilers) never program the same
// counter.
#pragma once

namespace tarvo {

// 1 when the register is not managed here or was free and is now claimed;
// 0 when someone already holds it.
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
// The bit a register has in the claim sets, by the boot CPU's vendor and
// family (exposed for the tables that check it).
unsigned int perfctr_msr_to_bit(unsigned int msr);
unsigned int evntsel_msr_to_bit(unsigned int msr);

} // namespace tarvo
