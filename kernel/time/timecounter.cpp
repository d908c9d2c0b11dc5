// Nanosecond clocks on a device's free-running cycle counter.
#include <tarvo/timecounter.h>

namespace tarvo {

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

// Nanoseconds since the last read; the fraction carries over.
static u64 timecounter_read_delta(timecounter* tc)
{
	u64 cycle_now = tc->cc->read(tc->cc);
	u64 cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);
	tc->cycle_last = cycle_now;
	return ns_offset;
}

u64 timecounter_read(timecounter* tc)
{
	tc->nsec += timecounter_read_delta(tc);
	return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp)
{
	u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	u64 nsec = tc->nsec;
	u64 frac = tc->frac;
	// More than half the counter's range ahead means the stamp lies in the
	// past.
	if (delta > tc->cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		return nsec - ((delta * tc->cc->mult - frac) >> tc->cc->shift);
	}
	return nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
}

} // namespace tarvo
