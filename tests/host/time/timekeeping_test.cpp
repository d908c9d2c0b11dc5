// Timekeeping on a fake counter: accumulation of elapsed cycles into the
// clocks, NTP steering of the rate, setting and offsetting the wall clock,
// a leap second, a counter that goes backwards, and suspend with a
// persistent clock.
#include <gtest/gtest.h>

#include "../../../kernel/time/timekeeping_internal.h"
#include "fake_clock.h"
#include "time_fakes.h"

#include <tarvo/clocksource.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/capability.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timex.h>

using namespace tarvo;

// The tests run as a privileged caller.
namespace tarvo {
bool capable(int) { return true; }
} // namespace tarvo

namespace {

constexpr u32 HZ_1MHZ = 1000000;	  // 1000 ns per cycle: exact
constexpr u64 CYCLES_PER_TICK = HZ_1MHZ / 100; // one tick
constexpr s64 WALL0 = 1700000000;		  // 2023-11-14

struct timekeeping : testing::Test {
	void SetUp() override
	{
		fake_clock::boot(WALL0, HZ_1MHZ, 400);
		// Starting timekeeping clears the NTP offsets but keeps what was
		// asked of the discipline: status (leap-second insertion, PLL),
		// frequency and tick length go back to their start values here.
		tarvo::timex tx{};
		tx.modes = ADJ_STATUS;
		tx.status = STA_PLL;
		ASSERT_GE(tk_adjtimex(&tx), 0);
		tx = tarvo::timex{};
		tx.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_TICK;
		tx.status = STA_UNSYNC; // leaving PLL mode resets the leap-second state
		tx.freq = 0;
		tx.tick = 10000;
		ASSERT_EQ(tk_adjtimex(&tx), TIME_ERROR);
		ASSERT_EQ(tx.status, STA_UNSYNC);
	}
	void TearDown() override { EXPECT_EQ(fake_clock::shutdown(), 0); }
};

TEST_F(timekeeping, SwitchesToTheBestSourceAndAccumulatesExactly)
{
	ASSERT_STREQ(clocksource_current_name(), "fake");
	ktime_t mono0 = ktime_get();
	ktime_t raw0 = ktime_get_raw();
	timespec64 wall0;
	ktime_get_real_ts64(&wall0);

	// 12.345678 s in uneven steps, with the tick running.
	fake_clock::advance(12345678, CYCLES_PER_TICK);
	EXPECT_EQ(ktime_get() - mono0, 12345678000LL);
	EXPECT_EQ(ktime_get_raw() - raw0, 12345678000LL);
	timespec64 wall1;
	ktime_get_real_ts64(&wall1);
	EXPECT_EQ(timespec64_to_ns(wall1) - timespec64_to_ns(wall0), 12345678000LL);

	// The coarse clock stands at the last accumulated tick.
	timespec64 coarse;
	ktime_get_coarse_real_ts64(&coarse);
	EXPECT_LE(timespec64_to_ns(coarse), timespec64_to_ns(wall1));
	EXPECT_GT(timespec64_to_ns(coarse), timespec64_to_ns(wall1) - TICK_NSEC);

	// The fast readers agree with the sequence readers.
	EXPECT_EQ(static_cast<ktime_t>(ktime_get_mono_fast_ns()), ktime_get());
	EXPECT_EQ(static_cast<ktime_t>(ktime_get_real_fast_ns()), ktime_get_real());
	EXPECT_EQ(static_cast<ktime_t>(ktime_get_raw_fast_ns()), ktime_get_raw());
}

TEST_F(timekeeping, LongGapWithoutTicksAccumulatesInOneAdvance)
{
	ktime_t mono0 = ktime_get();
	fake_clock::advance(37 * HZ_1MHZ + 123, 37 * HZ_1MHZ + 123);
	EXPECT_EQ(ktime_get() - mono0, (37LL * HZ_1MHZ + 123) * 1000);
	EXPECT_EQ(ktime_get_seconds(), (ktime_get() - ktime_get() % NSEC_PER_SEC) / NSEC_PER_SEC);
}

TEST_F(timekeeping, FrequencySteeringFollowsNtp)
{
	tarvo::timex tx{};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 100LL << 16; // +100 ppm
	ASSERT_GE(tk_adjtimex(&tx), 0);
	EXPECT_EQ(tx.freq, 100LL << 16);

	ktime_t mono0 = ktime_get(), raw0 = ktime_get_raw();
	fake_clock::advance(20ULL * HZ_1MHZ, CYCLES_PER_TICK);
	s64 mono = ktime_get() - mono0, raw = ktime_get_raw() - raw0;
	EXPECT_EQ(raw, 20LL * NSEC_PER_SEC); // raw time is never steered
	// 20 s at +100 ppm: 2 ms more, within the steering's granularity.
	EXPECT_NEAR(static_cast<double>(mono - raw), 2000000.0, 20000.0);

	// The largest frequency is clamped and reported as such.
	tx = tarvo::timex{};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 1000LL << 16;
	ASSERT_GE(tk_adjtimex(&tx), 0);
	EXPECT_EQ(tx.freq, 500LL << 16);
	tx = tarvo::timex{};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 0;
	ASSERT_GE(tk_adjtimex(&tx), 0);
}

TEST_F(timekeeping, AdjtimeSlewsHalfAMillisecondPerSecond)
{
	tarvo::timex tx{};
	tx.modes = ADJ_OFFSET_SINGLESHOT;
	tx.offset = 2000; // us
	ASSERT_GE(tk_adjtimex(&tx), 0);
	ktime_t mono0 = ktime_get(), raw0 = ktime_get_raw();
	fake_clock::advance(6ULL * HZ_1MHZ, CYCLES_PER_TICK);
	s64 gained = (ktime_get() - mono0) - (ktime_get_raw() - raw0);
	EXPECT_NEAR(static_cast<double>(gained), 2000000.0, 20000.0);
	// Read back: nothing left to slew.
	tx = tarvo::timex{};
	tx.modes = ADJ_OFFSET_SS_READ;
	ASSERT_GE(tk_adjtimex(&tx), 0);
	EXPECT_EQ(tx.offset, 0);
}

TEST_F(timekeeping, AdjtimexValidation)
{
	struct {
		unsigned int modes;
		long long tick, freq;
		int expected;
	} cases[] = {
		{ ADJ_TICK, 8999, 0, -EINVAL },
		{ ADJ_TICK, 11001, 0, -EINVAL },
		{ ADJ_FREQUENCY, 0, 140737488356LL, -EINVAL },
		{ ADJ_ADJTIME, 0, 0, -EINVAL }, // adjtime without its single-shot bit
	};
	for (const auto& c : cases) {
		tarvo::timex tx{};
		tx.modes = c.modes;
		tx.tick = c.tick;
		tx.freq = c.freq;
		EXPECT_EQ(tk_adjtimex(&tx), c.expected) << c.modes;
	}
	tarvo::timex tx{};
	tx.modes = ADJ_TICK;
	tx.tick = 9000;
	EXPECT_GE(tk_adjtimex(&tx), 0);
	tx.tick = 10000;
	EXPECT_GE(tk_adjtimex(&tx), 0);
	// Modes 0 reads the state.
	tx = tarvo::timex{};
	EXPECT_EQ(tk_adjtimex(&tx), TIME_ERROR); // unsynchronised
	EXPECT_EQ(tx.tick, 10000);
}

TEST_F(timekeeping, SettingTheWallClock)
{
	timespec64 too_late{ 8277292036LL, 0 };
	EXPECT_EQ(do_settimeofday64(&too_late), -EINVAL);
	timespec64 latest{ 8277292035LL, 0 };
	EXPECT_EQ(do_settimeofday64(&latest), 0);
	timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 8277292035LL);

	// A wall time before the monotonic time would make it negative.
	ktime_t mono0 = ktime_get();
	fake_clock::advance(3ULL * HZ_1MHZ, CYCLES_PER_TICK);
	timespec64 before_boot{ 1, 0 };
	EXPECT_EQ(do_settimeofday64(&before_boot), -EINVAL);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 8277292038LL);
	EXPECT_EQ(ktime_get() - mono0, 3LL * NSEC_PER_SEC);

	timespec64 bad_ns{ 100, 1000000000 };
	EXPECT_EQ(do_settimeofday64(&bad_ns), -EINVAL);

	// An injected offset moves wall time, not monotonic time.
	ktime_t mono1 = ktime_get();
	timespec64 delta{ -86400, 500000000 };
	EXPECT_EQ(tk_inject_offset(&delta), 0);
	timespec64 after;
	ktime_get_real_ts64(&after);
	EXPECT_EQ(after.tv_sec, 8277292038LL - 86400);
	EXPECT_EQ(after.tv_nsec, 500000000);
	EXPECT_EQ(ktime_get(), mono1);
}

TEST_F(timekeeping, InsertedLeapSecondRepeatsTheLastSecondOfTheDay)
{
	// 23:00:00 UTC on 2024-06-30.
	timespec64 t{ 1719788400LL, 0 };
	ASSERT_EQ(do_settimeofday64(&t), 0);
	tarvo::timex tx{};
	tx.modes = ADJ_STATUS | ADJ_MAXERROR;
	tx.status = STA_INS | STA_PLL;
	tx.maxerror = 0; // synchronised: the error estimate does not run out
	ASSERT_GE(tk_adjtimex(&tx), 0);

	// To 23:59:59.5.
	fake_clock::advance(3599ULL * HZ_1MHZ + HZ_1MHZ / 2, CYCLES_PER_TICK);
	timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 1719791999LL);
	// One second later the wall clock stands in the same second again.
	fake_clock::advance(HZ_1MHZ, CYCLES_PER_TICK);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 1719791999LL);
	EXPECT_EQ(now.tv_nsec, 500000000);
	tx = tarvo::timex{};
	EXPECT_EQ(tk_adjtimex(&tx), TIME_OOP); // inside the inserted second
	fake_clock::advance(HZ_1MHZ, CYCLES_PER_TICK);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 1719792000LL);
	tx = tarvo::timex{};
	EXPECT_EQ(tk_adjtimex(&tx), TIME_WAIT); // until the insert bit is cleared
}

TEST_F(timekeeping, CounterGoingBackwardsCountsAsNoTime)
{
	fake_clock::advance(HZ_1MHZ, CYCLES_PER_TICK);
	ktime_t mono0 = ktime_get();
	fake_clock::cycles -= 1000; // a counter that went back
	EXPECT_EQ(ktime_get(), mono0 - 0) << "time must not move back";
	fake_clock::cycles += 1000;
}

TEST_F(timekeeping, SuspendWithPersistentClockAddsSleepToBootTime)
{
	tarvo_time_fakes::persistent_time = timespec64{ WALL0 + 1000, 0 };
	ktime_t mono0 = ktime_get(), boot0 = ktime_get_boottime();
	timespec64 wall0;
	ktime_get_real_ts64(&wall0);
	ASSERT_EQ(tk_suspend(), 0);
	EXPECT_TRUE(tk_is_suspended());
	// Slept 250 s by the persistent clock; the counter stopped.
	tarvo_time_fakes::persistent_time = timespec64{ WALL0 + 1250, 0 };
	tk_resume();
	EXPECT_FALSE(tk_is_suspended());
	EXPECT_EQ(ktime_get(), mono0);
	EXPECT_EQ(ktime_get_boottime() - boot0, 250LL * NSEC_PER_SEC);
	timespec64 wall1;
	ktime_get_real_ts64(&wall1);
	EXPECT_EQ(wall1.tv_sec - wall0.tv_sec, 250);
}

} // namespace
