// The TSC's calibration helpers, shared by the start-up and the refinement.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// The local APIC timer's period in bus clocks per tick, which a known
// crystal or bus frequency fixes without calibration.
extern unsigned long lapic_timer_period;
// The TSC-deadline timers are updated after a refinement through
// <tarvo/seams/x86_timers.h>.

// Whether the reference timer is the HPET (else the PM timer), decided once.
[[nodiscard]] bool tsc_reference_is_hpet();
// A TSC value with the reference counter read beside it (*ref), or all
// ones when the read was disturbed.
[[nodiscard]] u64 tsc_reference_read(u64* ref, bool hpet);
// kHz from a TSC delta (x 10^6) over a reference interval.
[[nodiscard]] u64 tsc_calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2);
[[nodiscard]] u64 tsc_calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);

// The always-running timer: detected at start-up, the base of "tsc".
void tsc_detect_art();
void tsc_use_art_base();

} // namespace tarvo
