// The scheduler clock's per-CPU filter, for a raw clock that is not known
// to be synchronised across CPUs: anchored to the monotonic time of day at
// every tick, never handed out backwards, never more than one tick ahead
// of the last tick's time of day.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr u64 SCHED_CLOCK_TICK_NS = 10000000;

struct sched_clock_data {
	u64 tick_raw;  // raw clock at the last tick
	u64 tick_gtod; // monotonic time of day at the last tick
	u64 clock;     // the last value handed out
};

// The filtered value of a CPU's own clock, stored with compare-and-swap.
u64 sched_clock_local_update(sched_clock_data* d, u64 raw_now, u64 gtod_offset);
// Reading another CPU's clock: the later of the two, written into the one
// behind, so that neither goes back.
u64 sched_clock_remote_update(sched_clock_data* local, sched_clock_data* remote, u64 raw_now, u64 gtod_offset);

} // namespace tarvo
