// Bit and variable waits: key filtering on shared heads, the bit taken again
// before the walk, bit locks contended by real threads, time-outs, signals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <tarvo/bitops.h>
#include <tarvo/errno.h>
#include <tarvo/ratelimit.h>
#include <tarvo/wait_bit.h>

#include "eventually.h"
#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

unsigned long words[4096];

TEST(WaitBit, WakeUpsFilterByWordBitAndTheBitItself)
{
	unsigned long* a = &words[0];
	waitqueue_head* head = bit_waitqueue(a, 3);
	EXPECT_EQ(bit_waitqueue(a, 3), head);
	// Another word whose bit 3 hashes to the same head.
	unsigned long* b = nullptr;
	for (unsigned long& w : words)
		if (&w != a && bit_waitqueue(&w, 3) == head)
			b = &w;
	ASSERT_NE(b, nullptr);

	*a = *b = 0;
	wait_bit_entry entry;
	init_wait_bit_entry(&entry, a, 3);
	prepare_to_wait(head, &entry.wq_entry, TASK_UNINTERRUPTIBLE);
	struct row {
		unsigned long* word;
		int bit;
		bool set_again; // bit 3 of `a` set before the walk
		bool woken;
	} rows[] = {
		{ b, 3, false, false },
		{ a, 4, false, false },
		{ a, 3, true, false },
		{ a, 3, false, true },
	};
	for (const row& r : rows) {
		*a = r.set_again ? 1UL << 3 : 0;
		__wake_up_bit(head, r.word, r.bit);
		EXPECT_EQ(list_empty(&entry.wq_entry.link), r.woken);
		EXPECT_EQ(tarvo_host::current_state(), r.woken ? TASK_RUNNING : TASK_UNINTERRUPTIBLE);
	}
	finish_wait(head, &entry.wq_entry);
}

TEST(WaitBit, WaiterSleepsUntilTheBitClears)
{
	unsigned long word = 1UL << 5;
	std::atomic<int> result{ 1 };
	std::thread waiter([&] { result = out_of_line_wait_on_bit(&word, 5, bit_wait_io, TASK_UNINTERRUPTIBLE); });
	ASSERT_TRUE(pool_test::eventually([&] { return waitqueue_active(bit_waitqueue(&word, 5)); }));
	clear_bit(5, &word);
	smp_mb();
	wake_up_bit(&word, 5);
	waiter.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 5)));
}

TEST(WaitBit, BitLockExcludesOtherThreads)
{
	unsigned long word = 0;
	long counter = 0; // guarded by bit 0 of word
	constexpr int THREADS = 4, ROUNDS = 300;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 0, bit_wait, TASK_UNINTERRUPTIBLE), 0);
				long seen = counter;
				std::this_thread::yield();
				counter = seen + 1;
				clear_bit(0, &word);
				smp_mb();
				wake_up_bit(&word, 0);
			}
		});
	}
	for (std::thread& t : threads)
		t.join();
	EXPECT_EQ(counter, THREADS * ROUNDS);
	EXPECT_EQ(word, 0UL);
}

TEST(WaitBit, TimeOutsAndSignals)
{
	unsigned long word = 1UL << 2;
	// A deadline already reached: no sleep at all.
	long sleeps = tarvo_host::sleeps();
	EXPECT_EQ(out_of_line_wait_on_bit_timeout(&word, 2, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
	EXPECT_EQ(tarvo_host::sleeps(), sleeps);
	wait_bit_key past{ &word, 2, jiffies - 1 };
	EXPECT_EQ(bit_wait_io_timeout(&past, TASK_UNINTERRUPTIBLE), -EAGAIN);

	// A signal the state sees ends the wait with -EINTR; the bit lock is
	// still taken when it is free by then.
	tarvo_host::set_signal_pending(true);
	EXPECT_EQ(out_of_line_wait_on_bit(&word, 2, bit_wait, TASK_INTERRUPTIBLE), -EINTR);
	EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 2, bit_wait, TASK_INTERRUPTIBLE), -EINTR);
	EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
	word = 0;
	EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 2, bit_wait, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(word, 1UL << 2);
	tarvo_host::set_signal_pending(false);
	EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 2)));
}

TEST(WaitBit, VariableWaitEndsWhenTheVariableChanges)
{
	std::atomic<int> var{ 0 };
	std::thread waiter([&] {
		wait_bit_entry entry;
		init_wait_var_entry(&entry, &var, 0);
		waitqueue_head* head = __var_waitqueue(&var);
		for (;;) {
			prepare_to_wait(head, &entry.wq_entry, TASK_UNINTERRUPTIBLE);
			if (var.load() == 1)
				break;
			schedule();
		}
		finish_wait(head, &entry.wq_entry);
	});
	ASSERT_TRUE(pool_test::eventually([&] { return waitqueue_active(__var_waitqueue(&var)); }));
	// A bit wake-up of the same address is not a variable wake-up.
	wake_up_bit(&var, 0);
	var = 1;
	wake_up_var(&var);
	waiter.join();
	EXPECT_FALSE(waitqueue_active(__var_waitqueue(&var)));
}

} // namespace
