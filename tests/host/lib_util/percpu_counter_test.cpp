// Per-CPU counters: batching, exact sums, comparisons, limited adds, and
// the fold of a dead CPU, with the test thread playing several CPUs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tarvo/percpu_counter.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace {

class PercpuCounter : public ::testing::Test {
protected:
	void SetUp() override
	{
		tarvo_host::set_current_cpu(0);
		ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		percpu_counter_destroy(&c);
		tarvo_host::set_current_cpu(0);
	}
	percpu_counter c;
};

TEST_F(PercpuCounter, BatchFolds)
{
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, 1, 32);
	EXPECT_EQ(percpu_counter_read(&c), 0);
	EXPECT_EQ(percpu_counter_sum(&c), 31);
	percpu_counter_add_batch(&c, 1, 32);
	EXPECT_EQ(percpu_counter_read(&c), 32);
	EXPECT_EQ(percpu_counter_sum(&c), 32);
	percpu_counter_add_batch(&c, -100, 32);
	EXPECT_EQ(percpu_counter_read(&c), -68);
}

TEST_F(PercpuCounter, SumsAcrossCpusAndSet)
{
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		percpu_counter_add_batch(&c, 5, 32);
	}
	EXPECT_EQ(percpu_counter_read(&c), 0);
	EXPECT_EQ(percpu_counter_sum(&c), 20);
	tarvo_host::set_current_cpu(2);
	percpu_counter_sync(&c);
	EXPECT_EQ(percpu_counter_read(&c), 5);
	EXPECT_EQ(percpu_counter_sum(&c), 20);
	percpu_counter_set(&c, 7);
	EXPECT_EQ(percpu_counter_sum(&c), 7);
}

TEST_F(PercpuCounter, Compare)
{
	percpu_counter_set(&c, 1000000);
	EXPECT_EQ(__percpu_counter_compare(&c, 5, 32), 1);
	EXPECT_EQ(__percpu_counter_compare(&c, 10000000, 32), -1);
	tarvo_host::set_current_cpu(3);
	percpu_counter_add_batch(&c, 3, 32);
	EXPECT_EQ(__percpu_counter_compare(&c, 1000003, 32), 0);
	EXPECT_EQ(__percpu_counter_compare(&c, 1000002, 32), 1);
	EXPECT_EQ(__percpu_counter_compare(&c, 1000004, 32), -1);
}

TEST_F(PercpuCounter, AddWithin)
{
	EXPECT_TRUE(percpu_counter_add_within(&c, 0, 0, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 0);
	EXPECT_TRUE(percpu_counter_add_within(&c, 100, 60, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 60);
	EXPECT_FALSE(percpu_counter_add_within(&c, 100, 41, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 60);
	EXPECT_TRUE(percpu_counter_add_within(&c, 100, 40, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 100);
	EXPECT_FALSE(percpu_counter_add_within(&c, 0, -101, 32));
	EXPECT_TRUE(percpu_counter_add_within(&c, 0, -100, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 0);
	// Deltas on other CPUs count against the limit.
	tarvo_host::set_current_cpu(5);
	percpu_counter_add_batch(&c, 20, 32);
	tarvo_host::set_current_cpu(0);
	EXPECT_FALSE(percpu_counter_add_within(&c, 30, 11, 32));
	EXPECT_TRUE(percpu_counter_add_within(&c, 30, 10, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 30);
}

TEST_F(PercpuCounter, DeadCpuFolds)
{
	tarvo_host::set_current_cpu(7);
	percpu_counter_add_batch(&c, 9, 32);
	EXPECT_EQ(percpu_counter_read(&c), 0);
	EXPECT_EQ(percpu_counter_cpu_dead(7), 0);
	EXPECT_EQ(percpu_counter_read(&c), 9);
	EXPECT_EQ(percpu_counter_sum(&c), 9);
	EXPECT_GE(percpu_counter_batch, 32);
}

TEST_F(PercpuCounter, ThreadsAsCpus)
{
	std::vector<std::thread> threads;
	for (unsigned int cpu = 0; cpu < 8; cpu++)
		threads.emplace_back([this, cpu] {
			tarvo_host::set_current_cpu(cpu);
			for (int i = 0; i < 10000; i++)
				percpu_counter_add_batch(&c, (i % 3) ? 1 : -1, 32);
		});
	for (auto& t : threads)
		t.join();
	long per_thread = 0;
	for (int i = 0; i < 10000; i++)
		per_thread += (i % 3) ? 1 : -1;
	EXPECT_EQ(percpu_counter_sum(&c), 8 * per_thread);
}

TEST(PercpuCounterMany, SharedAllocation)
{
	percpu_counter many[3];
	ASSERT_EQ(__percpu_counter_init_many(many, 4, GFP_KERNEL, 3), 0);
	percpu_counter_add_batch(&many[1], 2, 32);
	EXPECT_EQ(percpu_counter_sum(&many[0]), 4);
	EXPECT_EQ(percpu_counter_sum(&many[1]), 6);
	EXPECT_EQ(percpu_counter_sum(&many[2]), 4);
	percpu_counter_destroy_many(many, 3);
	EXPECT_EQ(many[2].deltas, nullptr);
	percpu_counter_destroy_many(many, 3); // ignored once destroyed
}

} // namespace
