// CPU mask helpers and object pools.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "warn_capture.h"

#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/objpool.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	cpumask m;
	cpumask_clear(&m);
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

// Restricts the possible CPUs for one test.
class PossibleCpus {
public:
	explicit PossibleCpus(unsigned int n) : saved_ids_(nr_cpu_ids), saved_mask_(__cpu_possible_mask)
	{
		nr_cpu_ids = n;
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int c = 0; c < n; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
	}
	~PossibleCpus()
	{
		nr_cpu_ids = saved_ids_;
		__cpu_possible_mask = saved_mask_;
	}

private:
	unsigned int saved_ids_;
	cpumask saved_mask_;
};

} // namespace

TEST(Cpumask, NextWrap)
{
	cpumask m = mask_of({1, 3});
	EXPECT_EQ(cpumask_next_wrap(3, &m, 3, false), 1u);
	EXPECT_EQ(cpumask_next_wrap(1, &m, 3, true), nr_cpu_ids);
	EXPECT_EQ(cpumask_next_wrap(-1, &m, -1, false), 1u);
	cpumask empty = mask_of({});
	EXPECT_EQ(cpumask_next_wrap(0, &empty, 0, false), nr_cpu_ids);
}

TEST(Cpumask, LocalSpread)
{
	cpumask saved = __cpu_online_mask;
	__cpu_online_mask = mask_of({0, 1, 2, 3});
	EXPECT_EQ(cpumask_local_spread(6, -1), 2u);
	EXPECT_EQ(cpumask_local_spread(0, -1), 0u);
	__cpu_online_mask = mask_of({});
	WarnCapture w;
	EXPECT_EQ(cpumask_local_spread(1, -1), nr_cpu_ids);
	expect_warned(w, 1, "");
	__cpu_online_mask = saved;
}

TEST(Cpumask, DistributeRotates)
{
	tarvo_host::set_current_cpu(9);
	cpumask m = mask_of({0, 2, 5});
	std::vector<unsigned int> got;
	for (int i = 0; i < 5; i++)
		got.push_back(cpumask_any_distribute(&m));
	EXPECT_EQ(got, (std::vector<unsigned int>{2, 5, 0, 2, 5}));
	cpumask other = mask_of({5, 7});
	EXPECT_EQ(cpumask_any_and_distribute(&m, &other), 5u);
	EXPECT_EQ(cpumask_any_and_distribute(&m, &other), 5u);
	cpumask none = mask_of({1});
	EXPECT_EQ(cpumask_any_and_distribute(&m, &none), nr_cpu_ids);
	tarvo_host::set_current_cpu(0);
}

TEST(Objpool, LayoutAndLifetime)
{
	PossibleCpus two(2);
	objpool_head pool;
	static int released;
	released = 0;
	ASSERT_EQ(objpool_init(&pool, 5, 12, GFP_KERNEL, nullptr, nullptr,
			       [](objpool_head*, void*) { released++; return 0; }),
		  0);
	EXPECT_EQ(pool.capacity, 8);
	EXPECT_EQ(pool.obj_size, 16);
	EXPECT_EQ(pool.cpu_slots[0]->tail, 3u);
	EXPECT_EQ(pool.cpu_slots[1]->tail, 2u);
	EXPECT_EQ(atomic_read(&pool.ref), 6);

	// One object stays out: fini leaves the pool to that object's drop.
	void* held = objpool_pop(&pool);
	ASSERT_NE(held, nullptr);
	objpool_fini(&pool);
	EXPECT_EQ(released, 0);
	EXPECT_EQ(objpool_drop(held, &pool), 0);
	EXPECT_EQ(released, 1);
	EXPECT_EQ(objpool_drop(nullptr, &pool), -EINVAL);
}

TEST(Objpool, InitErrors)
{
	objpool_head pool;
	EXPECT_EQ(objpool_init(&pool, 0, 8, GFP_KERNEL, nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(objpool_init(&pool, 4, 65537, GFP_KERNEL, nullptr, nullptr, nullptr), -EINVAL);
	// A failing initialiser ends set-up with its result and frees everything.
	long before = tarvo_host::live_allocations();
	EXPECT_EQ(objpool_init(&pool, 40, 8, GFP_KERNEL, nullptr, [](void*, void*) { return -EIO; }, nullptr),
		  -EIO);
	EXPECT_EQ(tarvo_host::live_allocations(), before);
	tarvo_host::fail_allocations(3);
	EXPECT_EQ(objpool_init(&pool, 40, 8, GFP_KERNEL, nullptr, nullptr, nullptr), -ENOMEM);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), before);
}

TEST(Objpool, ConcurrentPopPushKeepsEveryObject)
{
	PossibleCpus four(4);
	objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, 64, 24, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	std::vector<std::thread> threads;
	std::atomic<int> empty_pops{0};
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		threads.emplace_back([&, cpu] {
			tarvo_host::set_current_cpu(cpu);
			for (int n = 0; n < 20000; n++) {
				void* a = objpool_pop(&pool);
				void* b = objpool_pop(&pool);
				if (!a || !b)
					empty_pops++;
				if (a)
					objpool_push(a, &pool);
				if (b)
					objpool_push(b, &pool);
			}
		});
	for (auto& t : threads)
		t.join();
	std::set<void*> seen;
	for (;;) {
		void* o = objpool_pop(&pool);
		if (!o)
			break;
		EXPECT_TRUE(seen.insert(o).second);
	}
	EXPECT_EQ(seen.size(), 64u);
	for (void* o : seen)
		objpool_push(o, &pool);
	objpool_fini(&pool);
}

TEST(Memcat, JoinsArrays)
{
	int x, y, z;
	void* empty[] = {nullptr};
	void* two[] = {&x, &y, nullptr};
	void* one[] = {&z, nullptr};
	void** r = __memcat_p(empty, two);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], &x);
	EXPECT_EQ(r[1], &y);
	EXPECT_EQ(r[2], nullptr);
	kfree(r);
	r = __memcat_p(two, one);
	EXPECT_EQ(r[2], &z);
	EXPECT_EQ(r[3], nullptr);
	kfree(r);
}
