// What the tick, the clock-source core and the high-resolution timers ask
// of timekeeping.
#pragma once

#include <tarvo/clocksource.h>
#include <tarvo/ktime.h>

namespace tarvo {

// The per-tick advance of wall time (after jiffies moved, outside the
// jiffies lock).
void tk_update_wall_time();
// Adds ticks to jiffies and runs the global load accounting (jiffies
// write section held).
void tk_do_timer(unsigned long ticks);
// Switches to a new clock source: 0 when it is in use afterwards.
int tk_notify_clocksource(clocksource* cs);
[[nodiscard]] bool tk_valid_for_hres();
[[nodiscard]] u64 tk_max_deferment();
// Monotonic now; when *cwsseq differs from timekeeping's clock-was-set
// sequence, also the three offsets and the new sequence.
ktime_t tk_get_update_offsets(unsigned int* cwsseq, ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai);

// Boot parameter "clocksource=" being present (timekeeping's start-up
// uses the default source anyway).
void clocksource_arch_init(clocksource* cs);

} // namespace tarvo
