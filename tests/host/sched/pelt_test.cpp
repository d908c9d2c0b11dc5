// Load tracking: the decay vectors, convergence of a busy owner, and the
// updates that must change nothing.
#include <gtest/gtest.h>

#include "kernel/sched/fair.h"
#include "kernel/sched/pelt.h"

namespace tarvo {
namespace {

struct decay_case {
	u64 value;
	u64 periods;
	u64 expected;
};

TEST(Pelt, DecayVectors)
{
	const decay_case cases[] = {
		{ 1024, 32, 511 },	  // halved to 512, then entry 0 (2^32 - 1) loses one
		{ 1024, 1, 1002 },
		{ 47742, 1, 46718 },
		{ 1024, 0, 1023 },
		{ 1ULL << 40, 2016, (1ULL << 40) >> 63 },
		{ ~0ULL, 2017, 0 },	  // beyond 63 half-lives everything is gone
		{ 12345, 100000, 0 },
	};
	for (const decay_case& c : cases)
		EXPECT_EQ(pelt_decay(c.value, c.periods), c.expected) << c.value << " over " << c.periods;
}

TEST(Pelt, DecayIsExactProductBits)
{
	// The result is bits 32..95 of value x factor, for values that use all
	// 64 bits.
	const u64 value = 0xfedcba9876543210ULL;
	u64 reference = static_cast<u64>((static_cast<unsigned __int128>(value) * 0xfa83b2daU) >> 32);
	EXPECT_EQ(pelt_decay(value, 1), reference);
}

TEST(Pelt, SegmentsOfAWholeHistory)
{
	// An interval crossing many boundaries contributes what a fully loaded
	// history would: the largest sum less one period, plus the partial ones.
	EXPECT_EQ(pelt_segments(2017, 0, 0), PELT_MAX_SUM - 1024);
	EXPECT_EQ(pelt_segments(1, 1024, 0), pelt_decay(1024, 1) + (PELT_MAX_SUM - pelt_decay(PELT_MAX_SUM, 1) - 1024));
}

TEST(Pelt, BusyOwnerConverges)
{
	load_track t{};
	for (u64 now = 1024; now <= 400ULL * 1024 * 1024; now += 1024 * 1024)
		(void)pelt_accumulate(now, &t, 1, 1, 1);
	pelt_finish(&t, 1024);
	EXPECT_GE(t.util_mean, 1023u);
	EXPECT_LE(t.util_mean, 1024u);
	EXPECT_GE(t.load_acc, PELT_MAX_SUM - 1024u - 16); // truncation of each decay
	EXPECT_LE(t.load_acc, PELT_MAX_SUM);
	EXPECT_GE(t.load_mean, 1023u);
}

TEST(Pelt, SubUnitUpdateAndBackwardClockChangeNothing)
{
	load_track t{};
	t.stamp = 1 << 20;
	t.load_acc = 1000;
	EXPECT_EQ(pelt_accumulate(t.stamp + 500, &t, 1, 1, 1), 0);
	EXPECT_EQ(t.stamp, 1u << 20);
	EXPECT_EQ(t.load_acc, 1000u);

	EXPECT_EQ(pelt_accumulate((1 << 20) - 5000, &t, 1, 1, 1), 0);
	EXPECT_EQ(t.stamp, (1u << 20) - 5000);
	EXPECT_EQ(t.load_acc, 1000u);
}

TEST(Pelt, EntityUpdateClearsTheUnchangedEstimateFlag)
{
	fair_rq q;
	fair_rq_init(&q);
	fair_entity e{};
	e.load.weight = FAIR_NICE_0_WEIGHT;
	e.queued = 1;
	e.track.util_estimate = UTIL_EST_UNCHANGED | 300;
	q.curr = &e;
	EXPECT_EQ(pelt_update_entity(3 * 1024 * 1024, &q, &e), 1);
	EXPECT_EQ(e.track.util_estimate, 300u);
	EXPECT_GT(e.track.util_mean, 0u);

	// A blocked entity only decays.
	u64 load = e.track.load_acc;
	EXPECT_EQ(pelt_update_blocked_entity(40 * 1024 * 1024, &e), 1);
	EXPECT_LT(e.track.load_acc, load);
}

} // namespace
} // namespace tarvo
