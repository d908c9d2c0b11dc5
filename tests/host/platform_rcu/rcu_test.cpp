// The host RCU stand-in: a grace period waits for every read-side section
// that began before it and for no other; readers racing with a writer that
// frees what it replaced never see freed memory (the sanitizer would).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <tarvo/rcupdate.h>

namespace {

using namespace std::chrono_literals;
using tarvo::rcu_read_lock;
using tarvo::rcu_read_unlock;

TEST(HostRcu, NestingIsCounted)
{
	EXPECT_FALSE(tarvo::rcu_read_lock_held());
	rcu_read_lock();
	rcu_read_lock();
	rcu_read_unlock();
	EXPECT_TRUE(tarvo::rcu_read_lock_held());
	rcu_read_unlock();
	EXPECT_FALSE(tarvo::rcu_read_lock_held());
}

TEST(HostRcu, GracePeriodWaitsForEarlierReader)
{
	std::promise<void> entered, leave;
	std::thread reader([&] {
		rcu_read_lock();
		entered.set_value();
		leave.get_future().wait();
		rcu_read_unlock();
	});
	entered.get_future().wait();
	auto done = std::async(std::launch::async, [] { tarvo::synchronize_rcu(); });
	EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
	leave.set_value();
	done.wait();
	reader.join();
}

TEST(HostRcu, GracePeriodIgnoresQuietReaders)
{
	std::promise<void> ready, finish;
	std::thread reader([&] {
		rcu_read_lock();
		rcu_read_unlock();
		ready.set_value();
		finish.get_future().wait();
	});
	ready.get_future().wait();
	tarvo::synchronize_rcu(); // returns although the thread still lives
	finish.set_value();
	reader.join();
}

struct Box {
	long value;
};
constexpr long live = 0x1234567;

TEST(HostRcu, ReadersNeverSeeFreedObjects)
{
	std::atomic<Box*> current{new Box{live}};
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};
	std::vector<std::thread> readers;
	for (int i = 0; i < 4; i++)
		readers.emplace_back([&] {
			while (!stop.load(std::memory_order_relaxed)) {
				rcu_read_lock();
				Box* b = current.load(std::memory_order_acquire);
				if (b->value != live)
					bad++;
				rcu_read_unlock();
				reads.fetch_add(1, std::memory_order_relaxed);
			}
		});
	for (int i = 0; i < 2000; i++) {
		Box* old = current.exchange(new Box{live}, std::memory_order_acq_rel);
		tarvo::synchronize_rcu();
		old->value = -1;
		delete old;
	}
	stop = true;
	for (auto& t : readers)
		t.join();
	delete current.load();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
}

} // namespace
