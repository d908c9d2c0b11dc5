// Per-CPU reader-writer semaphores on real threads over the host's RCU:
// readers on the fast path while no writer came, a writer excluding every
// reader and writer, and readers let in together when the writer leaves.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/percpu-rwsem.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace {

TEST(PercpuRwsem, FastPathAndWriterFlags)
{
	percpu_rwsem sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	EXPECT_TRUE(rcu_sync_gate_is_idle(&sem.gate)); // no writer: the gate never closed
	EXPECT_TRUE(percpu_is_read_locked(&sem));
	percpu_up_read(&sem);
	EXPECT_FALSE(percpu_is_read_locked(&sem));

	percpu_down_write(&sem);
	EXPECT_TRUE(percpu_is_write_locked(&sem));
	EXPECT_FALSE(rcu_sync_gate_is_idle(&sem.gate));
	EXPECT_FALSE(percpu_down_read_trylock(&sem)); // and the failed try left no count
	EXPECT_FALSE(percpu_is_read_locked(&sem));
	percpu_up_write(&sem);
	EXPECT_FALSE(percpu_is_write_locked(&sem));
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
	EXPECT_EQ(sem.read_count, nullptr);
}

TEST(PercpuRwsem, WritersExcludeReadersAndEachOther)
{
	percpu_rwsem sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	std::atomic<int> readers{0}, writers{0};
	std::atomic<bool> broken{false};
	long a = 0, b = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 6; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 300; i++) {
				if ((t + i) % 6 == 0) {
					percpu_down_write(&sem);
					if (writers.fetch_add(1) != 0 || readers.load() != 0)
						broken = true;
					a++;
					std::this_thread::yield();
					b++;
					writers.fetch_sub(1);
					percpu_up_write(&sem);
				} else {
					percpu_down_read(&sem);
					readers.fetch_add(1);
					if (writers.load() != 0 || a != b)
						broken = true;
					readers.fetch_sub(1);
					percpu_up_read(&sem);
				}
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_FALSE(broken.load());
	EXPECT_EQ(a, 300);
	EXPECT_EQ(a, b);
	EXPECT_FALSE(percpu_is_read_locked(&sem));
	percpu_free_rwsem(&sem);
}

} // namespace
