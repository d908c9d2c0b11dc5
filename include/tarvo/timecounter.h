// Nanosecond clocks built on a device's free-running cycle counter: the
// cyclecounter describes the counter, the timecounter accumulates
// nanoseconds across reads (keeping the fraction so no time is lost).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct cyclecounter {
	u64 (*read)(const cyclecounter* cc);
	u64 mask; // valid bits of the counter
	u32 mult;
	u32 shift;
};

struct timecounter {
	const cyclecounter* cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask; // fractional nanoseconds: (1 << shift) - 1
	u64 frac;
};

[[nodiscard]] constexpr u64 cyclecounter_cyc2ns(const cyclecounter* cc, u64 cycles, u64 mask, u64* frac)
{
	u64 ns = cycles * cc->mult + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp);
// Nanoseconds accumulated up to now.
u64 timecounter_read(timecounter* tc);
// Nanoseconds of a cycle value near the last read (before or after it),
// without changing the timecounter.
[[nodiscard]] u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp);

} // namespace tarvo
