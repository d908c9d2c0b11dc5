// High-resolution timers on a fake counter: forwarding, the queue a
// relative real-time timer goes to, expiry in order from the tick, a
// cancel from the timer's own callback, restarts, soft timers in the
// softirq, and the expiry interrupt's hang handling on a device that keeps
// refusing.
#include <gtest/gtest.h>

#include <vector>

#include "fake_clock.h"
#include "time_fakes.h"

#include <tarvo/clockchips.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

using namespace tarvo;

namespace {

constexpr u32 CLOCK_HZ = 1000000;

struct hrtimer_fixture : testing::Test {
	void SetUp() override
	{
		bc_startup_init();
		timer_wheel_init();
		hrtimer_subsys_init();
		fake_clock::boot(1700000000, CLOCK_HZ, 400);
	}
	// A device registered by a case is the fixture's (dev below): it comes
	// off the kernel's lists before the fixture goes.
	void TearDown() override { EXPECT_EQ(fake_clock::shutdown(), 0); }
	clockevent_device dev{};
	static void clock_advance(ktime_t ns) { fake_clock::cycles += static_cast<u64>(ns) / 1000; }
};

struct recorder {
	hrtimer timer;
	std::vector<int>* order;
	int id;
	int fired = 0;
	int cancel_result = 99;
	int restarts = 0;
};

hrtimer_restart record(hrtimer* t)
{
	recorder* r = container_of(t, recorder, timer);
	r->fired++;
	r->order->push_back(r->id);
	// A cancel from inside the callback finds it running.
	r->cancel_result = hrtimer_try_to_cancel(t);
	if (r->restarts > 0) {
		r->restarts--;
		hrtimer_forward_now(t, 5 * NSEC_PER_MSEC);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

TEST(Hrtimer, ForwardCountsEveryMissedInterval)
{
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t interval = 20 * NSEC_PER_MSEC;
	ktime_t now = 1000 * NSEC_PER_MSEC;
	hrtimer_set_expires(&t, now - 3 * interval);
	EXPECT_EQ(hrtimer_forward(&t, now, interval), 4u);
	EXPECT_GT(hrtimer_get_expires(&t), now);
	EXPECT_EQ(hrtimer_get_expires(&t), now + interval);
	// Not yet expired: nothing to forward.
	EXPECT_EQ(hrtimer_forward(&t, now, interval), 0u);
}

TEST(Hrtimer, RelativeRealTimeTimersRunOnTheMonotonicQueue)
{
	hrtimer_subsys_init();
	hrtimer rel, abs, boot, soft;
	hrtimer_init(&rel, CLOCK_REALTIME, HRTIMER_MODE_REL);
	hrtimer_init(&abs, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	hrtimer_init(&boot, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
	hrtimer_init(&soft, CLOCK_TAI, HRTIMER_MODE_ABS_SOFT);
	EXPECT_EQ(rel.base->index, static_cast<unsigned int>(HRTIMER_BASE_MONOTONIC));
	EXPECT_EQ(abs.base->index, static_cast<unsigned int>(HRTIMER_BASE_REALTIME));
	EXPECT_EQ(boot.base->index, static_cast<unsigned int>(HRTIMER_BASE_BOOTTIME));
	EXPECT_EQ(soft.base->index, static_cast<unsigned int>(HRTIMER_BASE_TAI_SOFT));
	EXPECT_TRUE(soft.is_soft);
}

TEST_F(hrtimer_fixture, TimersExpireInOrderFromTheTick)
{
	std::vector<int> order;
	recorder r[4];
	const ktime_t delays[4] = { 30, 10, 20, 10 };
	for (int i = 0; i < 4; i++) {
		r[i].order = &order;
		r[i].id = i;
		hrtimer_init(&r[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		r[i].timer.function = record;
		hrtimer_start(&r[i].timer, delays[i] * NSEC_PER_MSEC, HRTIMER_MODE_REL);
		EXPECT_TRUE(hrtimer_active(&r[i].timer));
	}
	r[0].restarts = 1;
	// Without a tick device the CPU stays in low-resolution mode: each
	// tick runs what is due.
	for (int ms = 0; ms < 50; ms += 10) {
		clock_advance(10 * NSEC_PER_MSEC);
		hrtimer_tick_run();
	}
	// Equal expiries keep their start order; the restarted one came back.
	EXPECT_EQ(order, (std::vector<int>{ 1, 3, 2, 0, 0 }));
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(r[i].cancel_result, -1) << i;
		EXPECT_FALSE(hrtimer_active(&r[i].timer)) << i;
		EXPECT_EQ(hrtimer_try_to_cancel(&r[i].timer), 0);
	}
}

TEST_F(hrtimer_fixture, CancelAndSoftTimers)
{
	std::vector<int> order;
	recorder hard, soft;
	hard.order = soft.order = &order;
	hard.id = 1;
	soft.id = 2;
	hrtimer_init(&hard.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hard.timer.function = record;
	hrtimer_init(&soft.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	soft.timer.function = record;

	hrtimer_start(&hard.timer, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_try_to_cancel(&hard.timer), 1);
	EXPECT_EQ(hrtimer_cancel(&hard.timer), 0);

	tarvo_time_fakes::raised_softirqs = 0;
	hrtimer_start(&soft.timer, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT);
	ktime_t remaining = hrtimer_get_remaining(&soft.timer);
	EXPECT_EQ(remaining, 10 * NSEC_PER_MSEC);
	clock_advance(10 * NSEC_PER_MSEC);
	hrtimer_tick_run();
	// A soft timer is left to the softirq, which the tick raised.
	EXPECT_TRUE(order.empty());
	EXPECT_TRUE(tarvo_time_fakes::raised_softirqs & (1U << SOFTIRQ_HRTIMER));
	hrtimer_softirq_run();
	EXPECT_EQ(order, (std::vector<int>{ 2 }));
}

// A one-shot device that accepts nothing once told to refuse.
int refusals;
int refuse_program(unsigned long, clockevent_device*) { return refusals ? (refusals--, -ETIME) : 0; }

TEST_F(hrtimer_fixture, ExpiryInterruptThatCannotKeepUpBacksOff)
{
	dev.name = "refuser";
	dev.features = CE_FEAT_ONESHOT;
	dev.rating = 100;
	dev.irq = -1;
	dev.program_delta = refuse_program;
	dev.next_expiry = KTIME_MAX;
	clockevents_config_and_register(&dev, CLOCK_HZ, 1, 0x7fffffff);
	// The first tick switches to high resolution.
	clock_advance(TICK_NSEC);
	dev.handler(&dev);
	ASSERT_TRUE(hrtimer_hres_active());
	// The hang statistics are the CPU's for its lifetime: counted from here.
	hrtimer_percpu* stats = tick_hrtimer_state_of(0)->sched_timer.base->cpu_base;
	unsigned int hangs0 = stats->nr_hangs, retries0 = stats->nr_retries;

	// The device refuses the three passes' programming: the hang handling
	// then programs it (forced) at most 100 ms ahead.
	refusals = 3;
	clock_advance(TICK_NSEC);
	dev.handler(&dev);
	EXPECT_EQ(refusals, 0);
	hrtimer_percpu* cpu_base = nullptr;
	hrtimer* tick = &tick_hrtimer_state_of(0)->sched_timer;
	cpu_base = tick->base->cpu_base;
	EXPECT_EQ(cpu_base->nr_hangs - hangs0, 1u);
	EXPECT_GE(cpu_base->nr_retries - retries0, 3u);
	EXPECT_TRUE(cpu_base->flags & HRTIMER_CPU_HANG_DETECTED);
	EXPECT_LE(dev.next_expiry, ktime_get() + 100 * NSEC_PER_MSEC);
	// The next interrupt clears the state.
	clock_advance(TICK_NSEC);
	dev.handler(&dev);
	EXPECT_FALSE(cpu_base->flags & HRTIMER_CPU_HANG_DETECTED);
}

} // namespace
