// Simple wait queues and completions, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <tarvo/completion.h>
#include <tarvo/errno.h>

#include "eventually.h"
#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

size_t waiters(swait_queue_head* q) { return pool_test::locked_length(q->lock, &q->task_list); }

bool wait_for_waiters(swait_queue_head* q, size_t n)
{
	return pool_test::eventually([&] { return waiters(q) == n; });
}

class Completion : public ::testing::Test {
protected:
	void TearDown() override
	{
		tarvo_host::cap_timed_sleeps(0);
		tarvo_host::set_signal_pending(false);
	}
};

TEST_F(Completion, EachCompleteEndsOneWaitInArrivalOrder)
{
	DECLARE_COMPLETION(x);
	std::atomic<int> finished{ 0 };
	std::atomic<int> order[3];
	std::vector<std::thread> threads;
	for (int i = 0; i < 3; i++) {
		threads.emplace_back([&, i] {
			wait_for_completion(&x);
			order[finished.fetch_add(1)] = i;
		});
		ASSERT_TRUE(wait_for_waiters(&x.wait, i + 1u));
	}
	for (int i = 1; i <= 3; i++) {
		complete(&x);
		EXPECT_TRUE(pool_test::eventually([&] { return finished.load() >= i; }));
		EXPECT_EQ(finished.load(), i);
		EXPECT_EQ(order[i - 1].load(), i - 1);
	}
	for (std::thread& t : threads)
		t.join();
	EXPECT_EQ(x.done, 0u);
}

TEST_F(Completion, CompleteAllReleasesEveryoneForGood)
{
	completion x;
	init_completion(&x);
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&] { wait_for_completion_io(&x); });
	ASSERT_TRUE(wait_for_waiters(&x.wait, 4));
	complete_all(&x);
	for (std::thread& t : threads)
		t.join();
	for (int i = 0; i < 10; i++) {
		wait_for_completion(&x);
		EXPECT_TRUE(try_wait_for_completion(&x));
	}
	EXPECT_EQ(x.done, COMPLETION_ALL);
	complete(&x); // never counted past "everyone"
	EXPECT_EQ(x.done, COMPLETION_ALL);
	EXPECT_TRUE(completion_done(&x));
}

TEST_F(Completion, TryAndDoneConsumeOnlyWhatIsThere)
{
	DECLARE_COMPLETION(x);
	EXPECT_FALSE(try_wait_for_completion(&x));
	EXPECT_FALSE(completion_done(&x));
	complete(&x);
	complete(&x);
	EXPECT_TRUE(completion_done(&x));
	EXPECT_TRUE(try_wait_for_completion(&x));
	EXPECT_EQ(wait_for_completion_timeout(&x, 10), 10u); // done: no sleep, all time left
	EXPECT_FALSE(try_wait_for_completion(&x));
}

TEST_F(Completion, SignalsAndTimeOuts)
{
	struct row {
		bool done, signal, fatal;
		int interruptible, killable; // results
	} rows[] = {
		{ true, true, true, 0, 0 }, // already done: consumed even with a signal pending
		{ false, true, false, -ERESTARTSYS, -2 /* times out */ },
		{ false, true, true, -ERESTARTSYS, -ERESTARTSYS },
	};
	tarvo_host::cap_timed_sleeps(5);
	for (const row& r : rows) {
		DECLARE_COMPLETION(x);
		tarvo_host::set_signal_pending(r.signal, r.fatal);
		if (r.done)
			complete(&x);
		long sleeps = tarvo_host::sleeps();
		EXPECT_EQ(wait_for_completion_interruptible(&x), r.interruptible);
		if (r.interruptible == -ERESTARTSYS) {
			EXPECT_EQ(tarvo_host::sleeps(), sleeps); // no sleep at all
		}
		if (r.done)
			complete(&x);
		long k = wait_for_completion_killable_timeout(&x, 3);
		EXPECT_EQ(k, r.killable == -2 ? 0 : r.killable == 0 ? 3 : r.killable);
		EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
		EXPECT_FALSE(waiters(&x.wait));
		tarvo_host::set_signal_pending(false);
	}
}

// The completion lands while the timer ends the sleep with nothing left: the
// wait still reports success, as 1.
TEST_F(Completion, CompletionInTheLastTickReportsOne)
{
	DECLARE_COMPLETION(x);
	tarvo_host::cap_timed_sleeps(1000);
	std::thread late([&] {
		ASSERT_TRUE(wait_for_waiters(&x.wait, 1));
		// Counted without waking the waiter, as if complete() ran just as
		// the timer fired.
		SpinIrqSaveGuard guard(x.wait.lock);
		x.done++;
	});
	EXPECT_EQ(wait_for_completion_timeout(&x, 1000), 1u);
	late.join();
	EXPECT_EQ(x.done, 0u);
	EXPECT_EQ(wait_for_completion_timeout(&x, 1), 0u); // nothing left: a real time-out
}

TEST_F(Completion, SimpleQueueWakesOneThenAll)
{
	swait_queue_head q;
	__init_swait_queue_head(&q);
	std::atomic<int> woken{ 0 };
	std::atomic<bool> release{ false };
	std::vector<std::thread> threads;
	for (int i = 0; i < 3; i++) {
		threads.emplace_back([&] {
			swait_entry w;
			init_swait_entry(&w);
			for (;;) {
				prepare_to_swait_exclusive(&q, &w, TASK_UNINTERRUPTIBLE);
				if (release.load())
					break;
				schedule();
				woken.fetch_add(1);
			}
			finish_swait(&q, &w);
		});
	}
	ASSERT_TRUE(wait_for_waiters(&q, 3));
	swake_up_one(&q);
	EXPECT_TRUE(pool_test::eventually([&] { return woken.load() >= 1; }));
	EXPECT_EQ(woken.load(), 1);
	ASSERT_TRUE(wait_for_waiters(&q, 3)); // it went back to sleep
	release = true;
	swake_up_all(&q);
	for (std::thread& t : threads)
		t.join();
	EXPECT_EQ(waiters(&q), 0u);

	// A pending signal keeps a waiter off the queue.
	swait_entry w;
	init_swait_entry(&w);
	tarvo_host::set_signal_pending(true);
	EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(waiters(&q), 1u);
	finish_swait(&q, &w);
	EXPECT_EQ(waiters(&q), 0u);
}

} // namespace
