// Tasklets on real threads, each thread playing one CPU: run once per
// queueing, requeueing while running or disabled, the run bit across CPUs,
// the dead-CPU takeover, and tasklet_kill waiting for a disabled tasklet.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace tarvo {
bool irq_threads_forced;
bool current_is_idle_task() { return false; }
void tick_irq_enter_hook() {}
// The dead CPU's bottom-half work items: none in these tests.
void wq_softirq_cpu_dead(unsigned int) {}
} // namespace tarvo

namespace {

std::atomic<int> runs;
std::atomic<unsigned long> last_data;
tasklet* requeue_self;

void count_run(tasklet* t)
{
	runs++;
	if (requeue_self == t)
		tasklet_schedule(t);
}

void old_form(unsigned long data)
{
	runs++;
	last_data = data;
}

// Runs what is pending on the calling thread's CPU.
void run_softirqs()
{
	local_irq_disable();
	if (softirq_pending())
		ksoftirqd_run(0);
	local_irq_enable();
}

struct Tasklet : ::testing::Test {
	tasklet t{};
	void SetUp() override
	{
		softirq_start_up();
		runs = 0;
		requeue_self = nullptr;
		tarvo_host::set_current_cpu(0);
		tasklet_setup(&t, count_run);
	}
	void TearDown() override
	{
		run_softirqs();
		EXPECT_EQ(softirq_pending(), 0u);
	}
};

} // namespace

TEST_F(Tasklet, QueuedManyTimesRunsOnce)
{
	for (int i = 0; i < 3; i++)
		tasklet_schedule(&t);
	EXPECT_TRUE(softirq_pending() & (1U << SOFTIRQ_TASKLET));
	run_softirqs();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(t.state, 0UL);
	run_softirqs();
	EXPECT_EQ(runs, 1);
}

TEST_F(Tasklet, HighPriorityAndOldForm)
{
	tasklet old{};
	tasklet_init(&old, old_form, 0x1234);
	tasklet_hi_schedule(&old);
	EXPECT_TRUE(softirq_pending() & (1U << SOFTIRQ_HI));
	run_softirqs();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(last_data, 0x1234UL);
}

// Queued again by its own run: it runs once more afterwards, on the next
// pass, not in the same one.
TEST_F(Tasklet, QueuedWhileRunningRunsAgain)
{
	requeue_self = &t;
	tasklet_schedule(&t);
	local_irq_disable();
	irq_enter_hook();
	irq_exit_hook(); // ten inline passes, each running it once
	EXPECT_EQ(runs, 10);
	requeue_self = nullptr;
	local_irq_enable();
	run_softirqs();
	EXPECT_EQ(runs, 11);
}

// Disabled: stays queued and is raised again on every pass; runs once enabled.
TEST_F(Tasklet, DisabledStaysQueued)
{
	tasklet_disable(&t);
	tasklet_schedule(&t);
	for (int pass = 0; pass < 3; pass++) {
		run_softirqs();
		EXPECT_EQ(runs, 0);
		EXPECT_TRUE(t.state & (1UL << TASKLET_QUEUED));
	}
	tasklet_enable(&t);
	run_softirqs();
	EXPECT_EQ(runs, 1);
}

// Running on another CPU (its run bit held): requeued here until that ends.
TEST_F(Tasklet, RunningElsewhereIsRequeued)
{
	ASSERT_TRUE(tasklet_trylock(&t)); // "CPU 1" is running it
	tasklet_schedule(&t);
	run_softirqs();
	run_softirqs();
	EXPECT_EQ(runs, 0);
	tasklet_unlock(&t);
	run_softirqs();
	EXPECT_EQ(runs, 1);
}

// A tasklet on a list without its queued bit is reported and skipped.
TEST_F(Tasklet, ListedWithoutQueuedBitIsReported)
{
	long warned = tarvo_host::warnings();
	__tasklet_schedule(&t);
	run_softirqs();
	EXPECT_EQ(runs, 0);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
}

TEST_F(Tasklet, DeadCpuTaskletsRunOnTheTaker)
{
	tasklet second{};
	tasklet_setup(&second, count_run);
	std::thread dead([&] {
		tarvo_host::set_current_cpu(3);
		tasklet_schedule(&t);
		tasklet_hi_schedule(&second);
		// The CPU dies with both kinds still pending there.
		local_irq_disable();
		EXPECT_EQ(softirq_pending(), (1U << SOFTIRQ_TASKLET) | (1U << SOFTIRQ_HI));
		local_irq_enable();
	});
	dead.join();
	EXPECT_EQ(softirq_take_tasklets(3), 0);
	EXPECT_EQ(softirq_pending(), (1U << SOFTIRQ_TASKLET) | (1U << SOFTIRQ_HI));
	run_softirqs();
	EXPECT_EQ(runs, 2);
	// The dead CPU's lists are empty: taking them again moves nothing.
	EXPECT_EQ(softirq_take_tasklets(3), 0);
	run_softirqs();
	EXPECT_EQ(runs, 2);
}

// Killing a queued, disabled tasklet waits until it has been enabled and
// run, and leaves it unqueued, so a later queueing is its own.
TEST_F(Tasklet, KillWaitsForDisabledQueuedTasklet)
{
	tasklet_disable(&t);
	tasklet_schedule(&t);
	std::atomic<bool> killed{false};
	std::thread killer([&] {
		tasklet_kill(&t);
		killed = true;
	});
	for (int i = 0; i < 20; i++) {
		run_softirqs();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_FALSE(killed);
	tasklet_enable(&t);
	run_softirqs();
	killer.join();
	EXPECT_TRUE(killed);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(t.state, 0UL);
	tasklet_schedule(&t);
	run_softirqs();
	EXPECT_EQ(runs, 2);
}
