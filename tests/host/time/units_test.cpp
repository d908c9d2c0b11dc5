// Time units and calendar conversions against Python's calendar, datetime
// and fractions modules (time_oracle.h, generated at build time).
#include <gtest/gtest.h>

#include <tarvo/jiffies.h>
#include <tarvo/ktime.h>
#include <tarvo/timecounter.h>

using namespace tarvo;

namespace {

struct tm_case {
	s64 secs;
	int offset;
	int sec, min, hour, mday, mon;
	long year;
	int wday, yday;
};

struct mktime_case {
	unsigned int year, mon, day, hour, min, sec;
	s64 expected;
};

struct jiffy_case {
	bool msecs;
	unsigned int value;
	unsigned long jiffies;
};

struct timespec_jiffy_case {
	s64 sec;
	long nsec;
	unsigned long jiffies;
};

struct ns_split_case {
	s64 ns;
	s64 sec;
	long nsec;
};

#include "time_oracle.h"

TEST(TimeUnits, CalendarBreakdownMatchesPython)
{
	for (const tm_case& c : tm_cases) {
		tarvo::tm t{};
		time64_to_tm(c.secs, c.offset, &t);
		SCOPED_TRACE(testing::Message() << c.secs << " + " << c.offset);
		EXPECT_EQ(t.tm_sec, c.sec);
		EXPECT_EQ(t.tm_min, c.min);
		EXPECT_EQ(t.tm_hour, c.hour);
		EXPECT_EQ(t.tm_mday, c.mday);
		EXPECT_EQ(t.tm_mon, c.mon);
		EXPECT_EQ(t.tm_year, c.year);
		EXPECT_EQ(t.tm_wday, c.wday);
		EXPECT_EQ(t.tm_yday, c.yday);
	}
}

TEST(TimeUnits, MakeTimeMatchesPython)
{
	for (const mktime_case& c : mktime_cases)
		EXPECT_EQ(mktime64(c.year, c.mon, c.day, c.hour, c.min, c.sec), c.expected)
			<< c.year << "-" << c.mon << "-" << c.day;
}

TEST(TimeUnits, MillisecondsAndMicrosecondsRoundUpToJiffies)
{
	for (const jiffy_case& c : jiffy_cases) {
		unsigned long j = c.msecs ? __msecs_to_jiffies(c.value) : __usecs_to_jiffies(c.value);
		EXPECT_EQ(j, c.jiffies) << (c.msecs ? "ms " : "us ") << c.value;
	}
}

TEST(TimeUnits, TimespecRoundsUpToJiffies)
{
	for (const timespec_jiffy_case& c : timespec_jiffy_cases) {
		timespec64 ts{ c.sec, c.nsec };
		EXPECT_EQ(timespec64_to_jiffies(&ts), c.jiffies) << c.sec << "." << c.nsec;
	}
}

TEST(TimeUnits, NanosecondsSplitWithFlooredSeconds)
{
	for (const ns_split_case& c : ns_split_cases) {
		timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
}

TEST(TimeUnits, JiffiesToOtherUnits)
{
	struct {
		unsigned long j;
		unsigned int ms, us;
	} cases[] = {
		{ 0, 0, 0 },
		{ 1, 10, 10000 },
		{ 429496729, 4294967290U, static_cast<unsigned int>(429496729ULL * 10000) },
		{ 429496730, 4, static_cast<unsigned int>(429496730ULL * 10000) }, // wraps modulo 2^32
	};
	for (const auto& c : cases) {
		EXPECT_EQ(jiffies_to_msecs(c.j), c.ms);
		EXPECT_EQ(jiffies_to_usecs(c.j), c.us);
	}
	timespec64 ts;
	jiffies_to_timespec64(12345, &ts);
	EXPECT_EQ(ts.tv_sec, 123);
	EXPECT_EQ(ts.tv_nsec, 450000000);
	EXPECT_EQ(jiffies64_to_nsecs(7), 70000000u);
	EXPECT_EQ(nsecs_to_jiffies(19999999), 1u);
	EXPECT_EQ(jiffies_to_clock_t(42), 42);
}

TEST(TimeUnits, SaturatingSums)
{
	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 2), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(5, -3), 2);
	EXPECT_EQ(ktime_add_safe(5, 3), 8);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX, KTIME_MAX), KTIME_MAX);

	timespec64 big = ktime_add_safe_pair({ TIME64_MAX - 1, 600000000 }, { 1, 600000000 });
	EXPECT_EQ(big.tv_sec, TIME64_MAX);
	EXPECT_EQ(big.tv_nsec, 0);
	timespec64 sum = ktime_add_safe_pair({ 1, 600000000 }, { 2, 700000000 });
	EXPECT_EQ(sum.tv_sec, 4);
	EXPECT_EQ(sum.tv_nsec, 300000000);

	timespec64 n;
	set_normalized_timespec64(&n, 5, -2500000000LL);
	EXPECT_EQ(n.tv_sec, 2);
	EXPECT_EQ(n.tv_nsec, 500000000);
	kernel_old_timeval tv = ns_to_kernel_old_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);
}

// A counter the test moves by hand.
u64 fake_cycles;
u64 read_fake(const cyclecounter*) { return fake_cycles; }

TEST(TimeUnits, TimecounterKeepsFractionsAndLooksBack)
{
	// 3 ns per cycle in 24.8 fixed point, on a 16-bit counter.
	cyclecounter cc{ read_fake, 0xffff, 3 * 256 + 128, 8 }; // 3.5 ns per cycle
	timecounter tc;
	fake_cycles = 0xfff0;
	timecounter_init(&tc, &cc, 1000);
	EXPECT_EQ(tc.nsec, 1000u);
	fake_cycles = 0x0010; // wrapped: 0x20 cycles later
	EXPECT_EQ(timecounter_read(&tc), 1000u + 112);
	fake_cycles = 0x0011; // one cycle: 3.5 ns, the half carried
	EXPECT_EQ(timecounter_read(&tc), 1000u + 112 + 3);
	fake_cycles = 0x0012;
	EXPECT_EQ(timecounter_read(&tc), 1000u + 112 + 7);
	// A stamp 4 cycles ahead, and one 4 cycles back (before the last read).
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x0016), 1000u + 112 + 7 + 14);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x000e), 1000u + 112 + 7 - 14);
}

} // namespace
