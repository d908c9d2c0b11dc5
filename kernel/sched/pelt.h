// Load tracking: geometric sums in which the contribution of each ~1 ms
// period decays by y per period, y^32 = 1/2. Updates cost the same whatever
// time passed: at most three table look-ups and shifts per sum.
#pragma once

#include <tarvo/sched_entity.h>

namespace tarvo {

struct fair_rq;
struct run_queue;

// The largest possible sum (an owner loaded forever), and the smallest
// divider of an average.
constexpr u32 PELT_MAX_SUM = 47742;
constexpr u32 PELT_MIN_DIVIDER = PELT_MAX_SUM - 1024;

[[nodiscard]] inline u32 pelt_divider(const load_track* t) { return PELT_MIN_DIVIDER + t->period_part; }

// value x y^n; 0 beyond 63 half-lives.
[[nodiscard]] u64 pelt_decay(u64 value, u64 n);
// Contribution of an interval that crossed `periods` boundaries: d1 units
// finished the first period, d3 units lie in the current one.
[[nodiscard]] u32 pelt_segments(u64 periods, u32 d1, u32 d3);
// Accumulates since the last update; 1 when a period boundary was crossed
// (the averages must then be recomputed).
int pelt_accumulate(u64 now, load_track* t, unsigned long load, unsigned long runnable, int running);
void pelt_finish(load_track* t, unsigned long weight);

// The owners. Each returns 1 when its averages were recomputed.
int pelt_update_blocked_entity(u64 now, fair_entity* e);
int pelt_update_entity(u64 now, fair_rq* q, fair_entity* e);
int pelt_update_fair_rq(u64 now, fair_rq* q);
int pelt_update_rt(u64 now, run_queue* rq, int running);
int pelt_update_dl(u64 now, run_queue* rq, int running);
int pelt_update_other(run_queue* rq);

// The weight the averages use: the scaled weight >> 10, at least 2 when
// non-zero.
[[nodiscard]] inline unsigned long fair_unscaled_weight(u64 weight)
{
	if (!weight)
		return 0;
	unsigned long w = weight >> 10;
	return w < 2 ? 2 : w;
}

} // namespace tarvo
