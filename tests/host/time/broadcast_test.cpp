// Tick broadcast in one-shot mode on fake devices: a CPU whose tick device
// stops in deep idle hands its next event to the broadcast device, the
// broadcast handler wakes exactly the CPUs whose events passed, a CPU woken
// by it does not reprogram on exit, an expired event found at exit is left
// to the broadcast handler, and forced broadcast ignores "off".
#include <gtest/gtest.h>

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

constexpr u32 CLOCK_HZ = 1000000;

std::vector<unsigned int> ipis; // CPUs sent a broadcast wake-up

void record_ipi(const cpumask* mask)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		ipis.push_back(cpu);
}

int accept(unsigned long, clockevent_device*) { return 0; }
int local_fired;
void local_handler(clockevent_device*) { local_fired++; }

struct broadcast_fixture : testing::Test {
	clockevent_device local{};
	clockevent_device global{};

	void SetUp() override
	{
		bc_startup_init();
		timer_wheel_init();
		hrtimer_subsys_init();
		fake_clock::boot(1700000000, CLOCK_HZ, 400);
		ipis.clear();

		// CPU 0's own device stops in deep idle.
		local.name = "local";
		local.features = CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE;
		local.rating = 150;
		local.irq = -1;
		local.program_delta = accept;
		local.broadcast_ipi = record_ipi;
		local.next_expiry = KTIME_MAX;
		local.cpumask = cpumask_of_cpu(0);
		clockevents_config_and_register(&local, CLOCK_HZ, 1, 0x7fffffff);
		// A global device that keeps running serves as broadcast.
		global.name = "global";
		global.features = CE_FEAT_ONESHOT | CE_FEAT_PERIODIC;
		global.rating = 50;
		global.irq = -1;
		global.program_delta = accept;
		global.next_expiry = KTIME_MAX;
		global.cpumask = cpu_possible_mask;
		clockevents_config_and_register(&global, CLOCK_HZ, 1, 0x7fffffff);
		ASSERT_EQ(tick_slot_of(0)->device, &local);
		ASSERT_EQ(bc_slot()->device, &global);
		// One-shot everywhere.
		ASSERT_EQ(tick_switch_to_oneshot(local_handler), 0);
		ASSERT_TRUE(bc_oneshot_active());
	}

	// The devices are the fixture's: they come off the kernel's lists
	// before it goes.
	void TearDown() override { EXPECT_EQ(fake_clock::shutdown(), 0); }

	static void clock_advance(ktime_t ns) { fake_clock::cycles += static_cast<u64>(ns) / 1000; }
};

TEST_F(broadcast_fixture, DeepIdleHandsTheEventToTheBroadcastDevice)
{
	ktime_t event = ktime_get() + 5 * NSEC_PER_MSEC;
	ASSERT_EQ(clockevent_program(&local, event, false), 0);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	EXPECT_TRUE(cpumask_test_cpu(0, bc_oneshot_mask()));
	EXPECT_EQ(local.state, CE_SHUTDOWN);
	EXPECT_EQ(global.next_expiry, event);

	// A later expiry of another CPU in deep idle leaves the broadcast
	// device's event where it is.
	tarvo_host::cpu_number = 1;
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0); // no device: nothing to do
	tarvo_host::cpu_number = 0;
	EXPECT_EQ(global.next_expiry, event);

	// The broadcast fires after the event: CPU 0 (the current CPU) runs
	// its own handler rather than being sent an IPI, and is pending.
	clock_advance(6 * NSEC_PER_MSEC);
	local_fired = 0;
	global.handler(&global);
	EXPECT_EQ(local_fired, 1);
	EXPECT_TRUE(ipis.empty());

	// Woken by broadcast: leaving idle does not reprogram.
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	EXPECT_FALSE(cpumask_test_cpu(0, bc_oneshot_mask()));
	EXPECT_EQ(local.state, CE_ONESHOT);
}

TEST_F(broadcast_fixture, ExpiredEventAtExitIsLeftToTheBroadcastHandler)
{
	ktime_t event = ktime_get() + 2 * NSEC_PER_MSEC;
	ASSERT_EQ(clockevent_program(&local, event, false), 0);
	ASSERT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	// Woken by something else after the event passed.
	clock_advance(3 * NSEC_PER_MSEC);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	EXPECT_TRUE(bc_cpu_forced());
	// Entering again now is refused: the broadcast handler has to run first.
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	local_fired = 0;
	global.handler(&global);
	EXPECT_EQ(local_fired, 1);
	EXPECT_FALSE(bc_cpu_forced());
}

TEST_F(broadcast_fixture, ForcedBroadcastIgnoresOff)
{
	tick_broadcast_control(TICK_BROADCAST_FORCE);
	EXPECT_TRUE(cpumask_test_cpu(0, bc_cpus_mask()));
	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_TRUE(cpumask_test_cpu(0, bc_cpus_mask()));
}

} // namespace
