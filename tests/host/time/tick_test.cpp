// Clock-event devices and the tick on fake devices and a fake counter: the
// conversion ranges, the growing minimum delta of a device that keeps
// refusing, the periodic tick advancing jiffies, the switch to
// high-resolution mode, the emulated tick's catch-up and take-over of a
// stalled jiffies duty, the duty's hand-over, and skewed ticks.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "../../../kernel/time/tick_internal.h"
#include "fake_clock.h"
#include "time_fakes.h"

#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

using namespace tarvo;

namespace {

constexpr u32 CLOCK_HZ = 1000000;		 // the fake counter: 1 us per cycle
constexpr u64 CYCLES_PER_TICK = CLOCK_HZ / HZ;	 // 10,000
constexpr u64 NS_PER_CYCLE = NSEC_PER_SEC / CLOCK_HZ;

// A device that records what it was asked and refuses a set number of
// programmings.
struct fake_device {
	clockevent_device dev{};
	std::vector<unsigned long> programmed;
	int refuse = 0;
	int periodic_entered = 0;

	static fake_device* of(clockevent_device* d) { return reinterpret_cast<fake_device*>(d); }

	static int program(unsigned long cycles, clockevent_device* d)
	{
		fake_device* f = of(d);
		f->programmed.push_back(cycles);
		if (f->refuse) {
			if (f->refuse > 0)
				f->refuse--;
			return -ETIME;
		}
		return 0;
	}

	static int periodic(clockevent_device* d)
	{
		of(d)->periodic_entered++;
		return 0;
	}

	fake_device(const char* name, unsigned int features, int rating)
	{
		dev.name = name;
		dev.features = features;
		dev.rating = rating;
		dev.irq = -1;
		dev.program_delta = program;
		dev.enter_periodic = periodic;
		dev.next_expiry = KTIME_MAX;
	}
};
static_assert(offsetof(fake_device, dev) == 0);

struct tick_fixture : testing::Test {
	void SetUp() override
	{
		bc_startup_init();
		timer_wheel_init();
		hrtimer_subsys_init();
		fake_clock::boot(1700000000, CLOCK_HZ, 400);
	}

	// The kernel keeps registered devices on its lists: they are taken
	// off before the fixture (which owns them) goes.
	void TearDown() override { EXPECT_EQ(fake_clock::shutdown(), 0); }

	// A device that lives as long as the fixture.
	fake_device& device(const char* name, unsigned int features, int rating)
	{
		return devices.emplace_back(name, features, rating);
	}

	std::deque<fake_device> devices;

	// Moves the counter; jiffies move only through the tick.
	static void clock_advance(u64 ns) { fake_clock::cycles += ns / NS_PER_CYCLE; }
};

TEST_F(tick_fixture, ConversionRanges)
{
	fake_device& narrow = device("narrow", CE_FEAT_ONESHOT, 10);
	narrow.dev.min_delta_cycles = 1;
	narrow.dev.max_delta_cycles = 0xffffffff;
	clockevent_configure(&narrow.dev, 1000000000);
	// A 32-bit counter at 1 GHz: about 4.29 s; a minimum of one cycle
	// is raised to a microsecond.
	EXPECT_NEAR(static_cast<double>(narrow.dev.max_delta_ns), 4294967295.0, 5.0);
	EXPECT_EQ(narrow.dev.min_delta_ns, 1000u);

	fake_device& wide = device("wide", CE_FEAT_ONESHOT, 10);
	wide.dev.min_delta_cycles = 1000;
	wide.dev.max_delta_cycles = 1ULL << 40;
	clockevent_configure(&wide.dev, 1000000000);
	// The conversion range is capped at 600 s: the factors hold there.
	u64 cycles600 = (600ULL * NSEC_PER_SEC * wide.dev.mult) >> wide.dev.shift;
	EXPECT_NEAR(static_cast<double>(cycles600), 600e9, 600e9 * 1e-6);
	EXPECT_EQ(clockevent_delta2ns(1000, &wide.dev), 1000u);
}

TEST_F(tick_fixture, RefusingDeviceGetsAGrowingMinimumDelta)
{
	fake_device& dev = device("stubborn", CE_FEAT_ONESHOT, 10);
	dev.dev.min_delta_cycles = 1;
	dev.dev.max_delta_cycles = 0x7fffffff;
	clockevent_configure(&dev.dev, CLOCK_HZ);
	dev.dev.min_delta_ns = 1000;
	dev.dev.state = CE_ONESHOT;

	// An expiry in the past without force is refused outright.
	EXPECT_EQ(clockevent_program(&dev.dev, ktime_get() - 1, false), -ETIME);
	EXPECT_TRUE(dev.programmed.empty());

	// Now, with force: the minimum delta, counted as a retry.
	EXPECT_EQ(clockevent_program(&dev.dev, ktime_get(), true), 0);
	EXPECT_EQ(dev.dev.retry_count, 1u);

	// Three refusals at each minimum raise it: 5000, then half again.
	dev.refuse = 6;
	dev.dev.retry_count = 0;
	EXPECT_EQ(clockevent_program(&dev.dev, ktime_get(), true), 0);
	EXPECT_EQ(dev.dev.min_delta_ns, 7500u);
	EXPECT_EQ(dev.dev.retry_count, 7u);

	// A device that never accepts gives up at one tick.
	dev.refuse = -1;
	EXPECT_EQ(clockevent_program(&dev.dev, ktime_get(), true), -ETIME);
	EXPECT_EQ(dev.dev.min_delta_ns, static_cast<u64>(TICK_NSEC));
	EXPECT_EQ(dev.dev.next_expiry, KTIME_MAX);
}

TEST_F(tick_fixture, PeriodicTickAdvancesJiffiesAndHandsOverToHighResolution)
{
	fake_device& dev = device("fake-tick", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100);
	clockevents_config_and_register(&dev.dev, CLOCK_HZ, 1, 0x7fffffff);
	ASSERT_EQ(tick_slot_of(0)->device, &dev.dev);
	EXPECT_EQ(dev.periodic_entered, 1);
	EXPECT_EQ(tick_jiffies_owner, 0);
	EXPECT_EQ(dev.dev.handler, tick_periodic_handler);

	// The first tick finds the clocks changed and switches to one-shot
	// with the tick on an hrtimer; until then each tick adds one jiffy.
	unsigned long j0 = jiffies;
	clock_advance(TICK_NSEC);
	dev.dev.handler(&dev.dev);
	EXPECT_EQ(jiffies, j0 + 1);
	EXPECT_EQ(tick_slot_of(0)->mode, TICK_MODE_ONESHOT);
	EXPECT_EQ(dev.dev.handler, hrtimer_expire_interrupt);
	EXPECT_EQ(hrtimer_resolution, 1u);
	EXPECT_TRUE(tick_hrtimer_state_of(0)->flags & TICK_STATE_HIGHRES);
	ASSERT_FALSE(dev.programmed.empty());

	// The device fires 25 ms after the next jiffies update was due (35 ms
	// after the last): 3 jiffies at once.
	unsigned long j1 = jiffies;
	clock_advance(static_cast<u64>(tick_next_due_read() - ktime_get()) + 25 * NSEC_PER_MSEC);
	dev.dev.handler(&dev.dev);
	EXPECT_EQ(jiffies, j1 + 3);
	// And the next tick is programmed within a tick of now.
	EXPECT_GT(dev.dev.next_expiry, ktime_get());
	EXPECT_LE(dev.dev.next_expiry, ktime_get() + TICK_NSEC);

	// Another CPU owns the duty and stops: this CPU's fifth tick with
	// unchanged jiffies advances them.
	tick_jiffies_owner = 1;
	unsigned long j2 = jiffies;
	for (int i = 1; i <= 5; i++) {
		clock_advance(TICK_NSEC);
		// Every tick since the update was due counts.
		unsigned long due = 1 + static_cast<unsigned long>((ktime_get() - tick_next_due_read()) / TICK_NSEC);
		dev.dev.handler(&dev.dev);
		EXPECT_EQ(jiffies, i < 5 ? j2 : j2 + due) << "tick " << i;
	}

	// Removing the owner hands the duty to the lowest-numbered online CPU.
	tick_jiffies_owner = 2;
	EXPECT_EQ(tick_cpu_dying_handover(2), 0);
	EXPECT_EQ(tick_jiffies_owner, 0);
}

TEST_F(tick_fixture, LateTickIsCaughtUpFromTheClockOnce)
{
	fake_device& dev = device("fake-tick", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100);
	clockevents_config_and_register(&dev.dev, CLOCK_HZ, 1, 0x7fffffff);
	// Periodic: jiffies move only with the tick.
	unsigned long j0 = jiffies;
	clock_advance(5 * TICK_NSEC);
	tick_jiffies_catch_up();
	EXPECT_EQ(jiffies, j0);
	dev.dev.handler(&dev.dev);
	ASSERT_EQ(tick_slot_of(0)->mode, TICK_MODE_ONESHOT);

	// The clock passes the due update by 45 ms while the tick is late: a
	// catch-up counts the 5 ticks that passed, and the late tick then
	// counts none again.
	clock_advance(static_cast<u64>(tick_next_due_read() - ktime_get()) + 45 * NSEC_PER_MSEC);
	unsigned long j1 = jiffies;
	tick_jiffies_catch_up();
	EXPECT_EQ(jiffies, j1 + 5);
	EXPECT_GT(tick_next_due_read(), ktime_get());
	dev.dev.handler(&dev.dev);
	EXPECT_EQ(jiffies, j1 + 5);
	tick_jiffies_catch_up();
	EXPECT_EQ(jiffies, j1 + 5);
}

TEST_F(tick_fixture, DeviceWithoutOneShotIsRefusedOnceOneShot)
{
	fake_device& dev = device("fake-tick", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100);
	clockevents_config_and_register(&dev.dev, CLOCK_HZ, 1, 0x7fffffff);
	clock_advance(TICK_NSEC);
	dev.dev.handler(&dev.dev);
	ASSERT_EQ(tick_slot_of(0)->mode, TICK_MODE_ONESHOT);

	fake_device& periodic_only = device("periodic-only", CE_FEAT_PERIODIC, 500);
	clockevents_config_and_register(&periodic_only.dev, CLOCK_HZ, 1, 0x7fffffff);
	EXPECT_EQ(tick_slot_of(0)->device, &dev.dev);
	EXPECT_EQ(periodic_only.dev.state, CE_DETACHED);

	// A better one-shot device replaces it and keeps the one-shot handler;
	// the one given back is offered again and becomes the broadcast device.
	fake_device& better = device("better", CE_FEAT_ONESHOT, 200);
	clockevents_config_and_register(&better.dev, CLOCK_HZ, 1, 0x7fffffff);
	EXPECT_EQ(tick_slot_of(0)->device, &better.dev);
	EXPECT_EQ(better.dev.handler, hrtimer_expire_interrupt);
	EXPECT_EQ(better.dev.state, CE_ONESHOT);
	EXPECT_EQ(bc_slot()->device, &dev.dev);
	EXPECT_EQ(dev.dev.state, CE_SHUTDOWN);
}

TEST_F(tick_fixture, SkewedTicksSpreadOverHalfATick)
{
	sched_skew_tick = 1;
	ASSERT_GE(nr_cpu_ids, 4u);
	// Four possible CPUs, for the spread.
	unsigned int saved_ids = nr_cpu_ids;
	nr_cpu_ids = 4;
	ktime_t expiry[4];
	for (unsigned int cpu : { 0u, 3u }) {
		tarvo_host::cpu_number = cpu;
		(void)hrtimer_cpu_prepare(cpu);
		(void)hrtimer_cpu_online_reset(cpu);
		tick_start_hrtimer_tick(true);
		expiry[cpu] = hrtimer_get_expires(&tick_hrtimer_state_of(cpu)->sched_timer);
	}
	tarvo_host::cpu_number = 0;
	s64 skew = ((expiry[3] - expiry[0]) % TICK_NSEC + TICK_NSEC) % TICK_NSEC;
	EXPECT_EQ(skew, 3750000);
	sched_skew_tick = 0;
	nr_cpu_ids = saved_ids;
}

} // namespace
