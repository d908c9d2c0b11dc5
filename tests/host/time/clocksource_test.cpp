// Clock sources: the conversion factors, the rating order and selection by
// name, and the watchdog marking a drifting source unstable so that
// timekeeping moves to the next best.
#include <gtest/gtest.h>

#include "../../../kernel/time/clocksource_internal.h"
#include "../../../kernel/time/timer_wheel.h"
#include "time_fakes.h"

#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/timekeeping.h>

using namespace tarvo;

namespace {

struct mult_shift_case {
	u32 from, to, maxsec;
};

TEST(Clocksource, MultShiftIsTheMostPreciseThatCannotOverflow)
{
	const mult_shift_case cases[] = {
		{ 1000000000, 1000000000, 600 }, // a 64-bit counter at 1 GHz
		{ 3579545, 1000000000, 4 },	  // PM timer
		{ 100000000, 1000000000, 42 },	  // HPET
		{ 14318180, 1000000000, 299 },	  // 3 x PIT
		{ 2096006000, 1000000000, 600 },  // TSC
		{ 1000000000, 1193182, 4 },	  // ns to PIT cycles (clock events)
		{ 1000000000, 25000000, 171 },
		{ 32768, 1000000000, 131072 },
	};
	for (const auto& c : cases) {
		u32 mult, shift;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " over " << c.maxsec << " s");
		// Rounded to nearest.
		unsigned __int128 exact = static_cast<unsigned __int128>(c.to) << shift;
		unsigned __int128 got = static_cast<unsigned __int128>(mult) * c.from;
		unsigned __int128 err = exact > got ? exact - got : got - exact;
		EXPECT_LE(err, c.from / 2 + 1);
		// maxsec worth of input converts without overflow.
		unsigned __int128 worst = static_cast<unsigned __int128>(c.maxsec) * c.from * mult;
		EXPECT_LT(worst, static_cast<unsigned __int128>(1) << 64);
		// And one more bit of shift would not have.
		if (shift < 32) {
			unsigned __int128 mult2 = ((static_cast<unsigned __int128>(c.to) << (shift + 1)) + c.from / 2) / c.from;
			unsigned __int128 worst2 = static_cast<unsigned __int128>(c.maxsec) * c.from * mult2;
			u64 budget_bits = 0;
			for (u64 t = (static_cast<u64>(c.maxsec) * c.from) >> 32; t; t >>= 1)
				budget_bits++;
			EXPECT_TRUE((mult2 >> (32 - budget_bits)) != 0 || worst2 >= (static_cast<unsigned __int128>(1) << 64))
				<< "shift " << shift << " was not the largest";
		}
	}
}

u64 counter_a, counter_b, counter_w;
u64 read_a(clocksource*) { return counter_a; }
u64 read_b(clocksource*) { return counter_b; }
u64 read_w(clocksource*) { return counter_w; }

struct clocksource_fixture : testing::Test {
	clocksource a{ .read = read_a, .mask = CLOCKSOURCE_MASK(64), .name = "alpha", .rating = 300,
		       .flags = CLOCK_SOURCE_IS_CONTINUOUS };
	clocksource b{ .read = read_b, .mask = CLOCKSOURCE_MASK(64), .name = "beta", .rating = 300,
		       .flags = CLOCK_SOURCE_IS_CONTINUOUS };

	clocksource w{ .read = read_w, .mask = CLOCKSOURCE_MASK(64), .name = "watch", .rating = 100,
		       .flags = CLOCK_SOURCE_IS_CONTINUOUS };

	void SetUp() override
	{
		timer_wheel_init();
		tk_init();
		(void)clocksource_boot_done();
	}

	// The sources are the fixture's: they come off the kernel's list (and
	// timekeeping falls back to jiffies) before it goes.
	void TearDown() override
	{
		EXPECT_EQ(clocksource_unregister(&a), 0);
		EXPECT_EQ(clocksource_unregister(&b), 0);
		EXPECT_EQ(clocksource_unregister(&w), 0);
		EXPECT_STREQ(clocksource_current_name(), "jiffies");
		// A name written to current_clocksource stays as the override;
		// none can be cleared, so the last one is replaced by a name no
		// source has, which selects like no override at all.
		(void)clocksource_current_store("no-such-source", 14);
	}
};

TEST_F(clocksource_fixture, SixtyFourBitSourceAtOneGigahertzConvertsTenMinutes)
{
	(void)clocksource_register_hz(&a, 1000000000);
	// The conversion range was capped at 600 s.
	u64 ns = static_cast<u64>((static_cast<unsigned __int128>(a.max_cycles) * a.mult) >> a.shift);
	EXPECT_GE(a.max_cycles, 600ULL * 1000000000);
	EXPECT_NEAR(static_cast<double>(ns), static_cast<double>(a.max_cycles), 1e-6 * static_cast<double>(ns));
	EXPECT_EQ(a.maxadj, static_cast<u32>(static_cast<u64>(a.mult) * 11 / 100));
	EXPECT_EQ(a.uncertainty_margin, 200000u); // 1 ns per cycle, raised to the floor
}

TEST_F(clocksource_fixture, EqualRatingsKeepTheFirstAndNamesSelect)
{
	(void)clocksource_register_hz(&a, 1000000);
	(void)clocksource_register_hz(&b, 1000000);
	EXPECT_STREQ(clocksource_current_name(), "alpha");

	EXPECT_EQ(clocksource_current_store("beta\n", 5), 5);
	EXPECT_STREQ(clocksource_current_name(), "beta");
	EXPECT_EQ(clocksource_current_store("jiffies\n", 8), 8);
	EXPECT_STREQ(clocksource_current_name(), "jiffies");
	EXPECT_EQ(clocksource_current_store("0123456789012345678901234567890x", 32), -EINVAL);
	EXPECT_EQ(clocksource_current_store("\n", 1), -EINVAL);
	EXPECT_STREQ(clocksource_current_name(), "jiffies");

	char buf[128];
	clocksource_available_show(buf, sizeof(buf));
	EXPECT_STREQ(buf, "alpha beta jiffies \n");

	// Unbinding: an unknown name is -ENODEV; an unbound source cannot be
	// selected by name any more, and the best one is taken instead.
	EXPECT_EQ(clocksource_unbind_store("gamma", 5), -ENODEV);
	EXPECT_EQ(clocksource_unbind_store("beta", 4), 4);
	(void)clocksource_current_store("beta", 4);
	EXPECT_STREQ(clocksource_current_name(), "alpha");
}

TEST_F(clocksource_fixture, WatchdogMarksADriftingSourceUnstable)
{
	a.flags |= CLOCK_SOURCE_MUST_VERIFY;
	(void)clocksource_register_hz(&w, 1000000);
	(void)clocksource_register_hz(&a, 1000000);
	EXPECT_STREQ(clocksource_current_name(), "alpha");
	EXPECT_FALSE(a.flags & CLOCK_SOURCE_VALID_FOR_HRES);

	// Half-second intervals with both counters in step: verified.
	auto interval = [this](u64 a_cycles, u64 w_cycles) {
		counter_a += a_cycles;
		counter_w += w_cycles;
		jiffies += 50;
		// The watchdog takes turns on the CPUs: run every CPU's softirq.
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			tarvo_host::cpu_number = cpu;
			timer_softirq_run();
		}
		tarvo_host::cpu_number = 0;
	};
	for (int i = 0; i < 4; i++)
		interval(500000, 500000);
	EXPECT_TRUE(a.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_FALSE(a.flags & CLOCK_SOURCE_UNSTABLE);

	// 10% fast over the next interval: far beyond both margins.
	interval(550000, 500000);
	EXPECT_TRUE(a.flags & CLOCK_SOURCE_UNSTABLE);
	// The re-check took its rating and timekeeping moved on.
	interval(500000, 500000);
	EXPECT_EQ(a.rating, 0);
	EXPECT_STREQ(clocksource_current_name(), "watch");
}

} // namespace
