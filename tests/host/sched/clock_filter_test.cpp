// The scheduler clock's per-CPU filter for an unsynchronised raw clock:
// no backward step, at most one tick past the last tick's time of day, and
// the coupling of two CPUs' clocks when one reads the other.
#include <gtest/gtest.h>

#include "kernel/sched/clock.h"

namespace tarvo {
namespace {

constexpr u64 MS = 1000000;

TEST(SchedClockFilter, FollowsTheRawClockFromTheLastTick)
{
	sched_clock_data d{ 5000 * MS, 100 * MS, 100 * MS };
	EXPECT_EQ(sched_clock_local_update(&d, 5003 * MS, 0), 103 * MS);
	EXPECT_EQ(d.clock, 103 * MS);
	// The time-of-day offset moves the whole scale.
	EXPECT_EQ(sched_clock_local_update(&d, 5004 * MS, 7 * MS), 111 * MS);
}

TEST(SchedClockFilter, RawClockGoingBackwardsGivesNoBackwardStep)
{
	sched_clock_data d{ 5000 * MS, 100 * MS, 100 * MS };
	EXPECT_EQ(sched_clock_local_update(&d, 5006 * MS, 0), 106 * MS);
	EXPECT_EQ(sched_clock_local_update(&d, 4990 * MS, 0), 106 * MS);
	EXPECT_EQ(sched_clock_local_update(&d, 5002 * MS, 0), 106 * MS);
}

TEST(SchedClockFilter, RacingRawClockIsCappedAtOneTick)
{
	sched_clock_data d{ 5000 * MS, 100 * MS, 100 * MS };
	EXPECT_EQ(sched_clock_local_update(&d, 5500 * MS, 0), 110 * MS);
	// Until the next tick re-anchors it.
	d.tick_raw = 5500 * MS;
	d.tick_gtod = 110 * MS;
	EXPECT_EQ(sched_clock_local_update(&d, 5504 * MS, 0), 114 * MS);
}

TEST(SchedClockFilter, WrapsAroundTheTopOfTheScale)
{
	const u64 top = ~0ULL - 2 * MS;
	sched_clock_data d{ 0, top, top };
	EXPECT_EQ(sched_clock_local_update(&d, 5 * MS, 0), top + 5 * MS);
}

TEST(SchedClockFilter, ReadingAnotherCpuMovesTheLaggingClockForward)
{
	sched_clock_data a{ 1000 * MS, 100 * MS, 100 * MS };
	sched_clock_data b{ 1000 * MS, 100 * MS, 108 * MS };
	// A reads B: A is behind, so A moves up to B.
	EXPECT_EQ(sched_clock_remote_update(&a, &b, 1002 * MS, 0), 108 * MS);
	EXPECT_EQ(a.clock, 108 * MS);
	EXPECT_EQ(b.clock, 108 * MS);
	// Now A is ahead: B is moved up to A.
	EXPECT_EQ(sched_clock_remote_update(&a, &b, 1009 * MS, 0), 109 * MS);
	EXPECT_EQ(b.clock, 109 * MS);
}

} // namespace
} // namespace tarvo
