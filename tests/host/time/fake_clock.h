// A clock source whose counter the test moves by hand, and the start-up of
// timekeeping on it.
#pragma once

#include <tarvo/clocksource.h>

namespace fake_clock {

// The counter of `source`.
extern tarvo::u64 cycles;
extern tarvo::clocksource source;

// Starts timekeeping afresh at wall time `wall_sec` on the jiffies source
// (the counter back at 0), then registers `source` at `hz` with `rating`
// and lets it be selected. Each case boots anew; shutdown() undoes it.
void boot(tarvo::s64 wall_sec, tarvo::u32 hz, int rating);
// Undoes boot() and what a case set up on it, for the next case: every
// CPU's tick is taken down as on CPU removal (devices off the kernel's
// lists, hrtimer tick stopped), the broadcast device is released, the
// jiffies duty goes back to its boot state, and `source` is unregistered.
// The result of unregistering `source` (0 on success).
int shutdown();
// Moves the counter and runs the per-tick advance once per tick passed.
void advance(tarvo::u64 delta_cycles, tarvo::u64 cycles_per_tick);

} // namespace fake_clock
