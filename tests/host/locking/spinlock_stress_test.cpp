// Spinlocks and rwlocks under stress on real threads, each thread playing a
// CPU. This file is also built with ThreadSanitizer (host_locking_tsan), which
// checks that every lock path orders the data it guards.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>
#include <asm/qspinlock.h>

using namespace tarvo;

namespace {
// These tests exercise the queue itself.
[[maybe_unused]] const bool queueing_on = (tarvo_host::lock_queueing = true);
} // namespace

namespace {

u32 word(const spinlock_t& lock) { return __atomic_load_n(&lock.raw.val, __ATOMIC_ACQUIRE); }
u32 cnts(const rwlock_t& lock) { return __atomic_load_n(&lock.cnts, __ATOMIC_ACQUIRE); }

constexpr int STRESS_THREADS = 6;
constexpr int STRESS_ROUNDS = 50000;

TEST(Spinlock, StressKeepsCounterExact)
{
	DEFINE_SPINLOCK(lock);
	long counter = 0; // guarded by lock, deliberately not atomic
	std::vector<std::thread> threads;
	for (int t = 0; t < STRESS_THREADS; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < STRESS_ROUNDS; i++) {
				if ((i + t) % 3 == 0) {
					unsigned long flags;
					spin_lock_irqsave(&lock, flags);
					counter++;
					spin_unlock_irqrestore(&lock, flags);
				} else if ((i + t) % 3 == 1) {
					while (!spin_trylock(&lock))
						cpu_relax();
					counter++;
					spin_unlock(&lock);
				} else {
					spin_lock(&lock);
					counter++;
					spin_unlock(&lock);
				}
			}
		});
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(counter, long{ STRESS_THREADS } * STRESS_ROUNDS);
	EXPECT_EQ(word(lock), 0U);
}

TEST(Rwlock, StressReadersSeeWholeWrites)
{
	DEFINE_RWLOCK(lock);
	long a = 0, b = 0; // written together under the write lock
	std::atomic<long> torn{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < STRESS_THREADS; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < STRESS_ROUNDS; i++) {
				if ((i + t) % 4 == 0) {
					write_lock(&lock);
					a++;
					b++;
					write_unlock(&lock);
				} else {
					read_lock(&lock);
					if (a != b)
						torn++;
					read_unlock(&lock);
				}
			}
		});
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(a, long{ STRESS_THREADS } * STRESS_ROUNDS / 4);
	EXPECT_EQ(cnts(lock), 0U);
}

} // namespace
