// Parts of the x86 timer code that do not exist yet: the TSC-deadline
// timers of the local APIC, told when the TSC's rate is refined, and the
// TSC's watchdog test, which says whether the TSC is watched (a watched
// TSC may not watch the PM timer in turn). Weak references: absent, there
// is no deadline timer to update and the TSC is taken as not watched.
#pragma once

namespace tarvo {

__attribute__((weak)) void lapic_timer_update_freq();
__attribute__((weak)) bool tsc_watchdog_test();

} // namespace tarvo
