// Per-CPU reference counts: life cycle, mode switches, misuse reports, and
// gets/puts on several CPUs racing a kill.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "warn_capture.h"

#include <tarvo/errno.h>
#include <tarvo/percpu-refcount.h>

using namespace tarvo;

namespace {

std::atomic<int> releases;
std::atomic<int> confirms;

void count_release(percpu_ref*) { releases++; }
void count_confirm(percpu_ref*) { confirms++; }

unsigned long mode_bits(const percpu_ref& r) { return r.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD; }

class PercpuRef : public testing::Test {
protected:
	void SetUp() override
	{
		releases = 0;
		confirms = 0;
		allocs_ = tarvo_host::live_allocations();
		percpu_allocs_ = tarvo_host::live_percpu_allocations();
	}
	void TearDown() override
	{
		tarvo_host::rcu_drain();
		EXPECT_EQ(tarvo_host::live_allocations(), allocs_);
		EXPECT_EQ(tarvo_host::live_percpu_allocations(), percpu_allocs_);
		tarvo_host::set_current_cpu(0);
	}
	long allocs_ = 0, percpu_allocs_ = 0;
};

} // namespace

TEST_F(PercpuRef, GetsOnManyCpusThenKillReleasesOnce)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	EXPECT_EQ(mode_bits(ref), 0u);
	for (int i = 0; i < 1000; i++) {
		tarvo_host::set_current_cpu(i % 7);
		percpu_ref_get(&ref);
	}
	for (int i = 0; i < 1000; i++) {
		tarvo_host::set_current_cpu(i % 5); // puts need not match CPUs
		percpu_ref_put(&ref);
	}
	EXPECT_FALSE(percpu_ref_is_zero(&ref));
	percpu_ref_kill(&ref);
	EXPECT_TRUE(percpu_ref_is_dying(&ref));
	EXPECT_EQ(releases.load(), 0); // the fold waits for a grace period
	tarvo_host::rcu_drain();
	EXPECT_EQ(releases.load(), 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	percpu_ref_exit(&ref);
	EXPECT_EQ(ref.percpu_count_ptr, 3u);
	EXPECT_EQ(ref.data, nullptr);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
}

TEST_F(PercpuRef, ReferencesHeldAcrossKillDelayRelease)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	tarvo_host::set_current_cpu(3);
	percpu_ref_get_many(&ref, 2);
	percpu_ref_kill(&ref);
	tarvo_host::rcu_drain();
	EXPECT_EQ(releases.load(), 0);
	EXPECT_FALSE(percpu_ref_is_zero(&ref));
	percpu_ref_put(&ref);
	EXPECT_EQ(releases.load(), 0);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases.load(), 1);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, StartDeadThenReinit)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	EXPECT_EQ(atomic_read(&ref.data->count), 0);
	EXPECT_EQ(mode_bits(ref), 3u);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	percpu_ref_reinit(&ref);
	EXPECT_EQ(mode_bits(ref), 0u);
	EXPECT_FALSE(percpu_ref_is_zero(&ref));
	percpu_ref_kill(&ref);
	tarvo_host::rcu_drain();
	EXPECT_EQ(releases.load(), 1);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, AtomicModeConfirmsImmediatelyAndSwitchesBack)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	EXPECT_EQ(mode_bits(ref), __PERCPU_REF_ATOMIC);
	percpu_ref_switch_to_atomic(&ref, count_confirm);
	EXPECT_EQ(confirms.load(), 1);
	percpu_ref_get(&ref);
	EXPECT_EQ(atomic_read(&ref.data->count), 2);
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(mode_bits(ref), 0u);
	percpu_ref_put(&ref);
	percpu_ref_switch_to_atomic_sync(&ref);
	EXPECT_EQ(mode_bits(ref), __PERCPU_REF_ATOMIC);
	EXPECT_EQ(atomic_read(&ref.data->count), 1);
	percpu_ref_kill(&ref);
	EXPECT_EQ(releases.load(), 1); // already atomic: the put releases at once
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SwitchToAtomicWithConfirmAfterGracePeriod)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_switch_to_atomic(&ref, count_confirm);
	EXPECT_EQ(confirms.load(), 0);
	tarvo_host::rcu_drain();
	EXPECT_EQ(confirms.load(), 1);
	EXPECT_EQ(atomic_read(&ref.data->count), 2);
	// Without the re-init flag the per-CPU counter is gone now, and the
	// ref cannot go back.
	EXPECT_EQ(mode_bits(ref), 3u);
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases.load(), 1);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, KillTwiceWarns)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_kill(&ref);
	WarnCapture w;
	percpu_ref_kill(&ref); // still drops a reference
	expect_warned(w, 1, "percpu_ref_kill_and_confirm called more than once on ");
	tarvo_host::rcu_drain();
	EXPECT_EQ(releases.load(), 1);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, UnderflowAtFoldReported)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	percpu_ref_put(&ref);
	percpu_ref_put(&ref); // one too many
	WarnCapture w;
	percpu_ref_switch_to_atomic_sync(&ref);
	expect_warned(w, 1, "after switching to atomic");
	EXPECT_NE(w.text().find("percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow"),
		  std::string::npos);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, InitAllocationFailures)
{
	for (unsigned long nth : {1UL, 2UL}) {
		percpu_ref ref;
		tarvo_host::fail_allocations(nth);
		EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
		tarvo_host::fail_allocations(0);
	}
}

TEST_F(PercpuRef, ConcurrentGetPutDuringKill)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (unsigned int cpu = 1; cpu <= 4; cpu++)
		threads.emplace_back([&, cpu] {
			tarvo_host::set_current_cpu(cpu);
			while (!stop.load()) {
				if (percpu_ref_tryget_live(&ref)) {
					percpu_ref_get(&ref);
					percpu_ref_put(&ref);
					percpu_ref_put(&ref);
				}
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	percpu_ref_kill(&ref);
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	stop = true;
	for (auto& t : threads)
		t.join();
	tarvo_host::rcu_drain();
	EXPECT_EQ(releases.load(), 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);
}
