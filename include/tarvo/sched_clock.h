// The scheduler's clock: nanoseconds since boot on this CPU, cheap to read,
// monotonic on one CPU but not exactly synchronised between CPUs. It runs
// on the TSC once that is calibrated, before that on jiffies.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

[[nodiscard]] u64 sched_clock();
// This CPU's nanosecond clock (log time stamps, scheduling statistics).
[[nodiscard]] u64 local_clock();

// The clock's stability verdict as the TSC code finds it, and the bracket
// around an idle stretch (where the raw clock may stop).
void clear_sched_clock_stable();
void sched_clock_tick_stable();
void sched_clock_idle_sleep_event();
void sched_clock_idle_wakeup_event();

} // namespace tarvo
