// The scheduler clock's per-CPU filter. Later-than and the cuts compare by
// the sign of the 64-bit difference, so the clocks may wrap.
#include <tarvo/compiler.h>

#include "clock.h"

namespace tarvo {

static u64 later(u64 a, u64 b) { return static_cast<s64>(a - b) > 0 ? a : b; }
static u64 earlier(u64 a, u64 b) { return static_cast<s64>(a - b) < 0 ? a : b; }

u64 sched_clock_local_update(sched_clock_data* d, u64 raw_now, u64 gtod_offset)
{
	for (;;) {
		s64 delta = static_cast<s64>(raw_now - READ_ONCE(d->tick_raw));
		if (delta < 0)
			delta = 0;
		u64 old = READ_ONCE(d->clock);
		u64 gtod = READ_ONCE(d->tick_gtod) + gtod_offset;
		u64 candidate = gtod + static_cast<u64>(delta);
		u64 lower = later(gtod, old);
		u64 upper = later(old, gtod + SCHED_CLOCK_TICK_NS);
		u64 value = earlier(later(candidate, lower), upper);
		if (__atomic_compare_exchange_n(&d->clock, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return value;
	}
}

u64 sched_clock_remote_update(sched_clock_data* local, sched_clock_data* remote, u64 raw_now, u64 gtod_offset)
{
	for (;;) {
		u64 mine = sched_clock_local_update(local, raw_now, gtod_offset);
		u64 theirs = READ_ONCE(remote->clock);
		u64* behind;
		u64 expected;
		u64 value;
		if (static_cast<s64>(mine - theirs) < 0) {
			behind = &local->clock;
			expected = mine;
			value = theirs;
		} else {
			behind = &remote->clock;
			expected = theirs;
			value = mine;
		}
		if (__atomic_compare_exchange_n(behind, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return value;
	}
}

} // namespace tarvo
