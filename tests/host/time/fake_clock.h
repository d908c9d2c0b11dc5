// A clock source whose counter the test moves by hand, and the start-up of
// timekeeping on it.
#pragma once

#include <tarvo/clocksource.h>

namespace fake_clock {

// The counter of `source`.
extern tarvo::u64 cycles;
extern tarvo::clocksource source;

// Starts timekeeping at wall time `wall_sec` on the jiffies source, then
// registers `source` at `hz` with `rating` and lets it be selected.
void boot(tarvo::s64 wall_sec, tarvo::u32 hz, int rating);
// Moves the counter and runs the per-tick advance once per tick passed.
void advance(tarvo::u64 delta_cycles, tarvo::u64 cycles_per_tick);

} // namespace fake_clock
