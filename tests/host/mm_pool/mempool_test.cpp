// Memory pools: the reserve, allocation without and with sleeping, frees to
// a short and a full reserve, resizing, initialisation failures, and the
// standard slab and kmalloc element functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/mempool.h>
#include <tarvo/slab.h>

#include "eventually.h"
#include "tarvo_host.h"
#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

// Element functions over numbered tokens: succeed for the first `budget`
// calls (-1: always), remembering every request's flags.
struct source {
	std::atomic<long> budget{ -1 };
	std::atomic<long> handed{ 0 };
	std::atomic<long> returned{ 0 };
	std::mutex lock;
	std::vector<gfp_t> requests;

	long live() const { return handed.load() - returned.load(); }
	std::vector<gfp_t> take_requests()
	{
		std::lock_guard<std::mutex> g(lock);
		return std::move(requests);
	}
};

void* source_alloc(gfp_t gfp, void* arg)
{
	auto* s = static_cast<source*>(arg);
	{
		std::lock_guard<std::mutex> g(s->lock);
		s->requests.push_back(gfp);
	}
	long b = s->budget.load();
	while (b != -1) {
		if (b == 0)
			return nullptr;
		if (s->budget.compare_exchange_weak(b, b - 1))
			break;
	}
	return new long(s->handed.fetch_add(1) + 1);
}

void source_free(void* element, void* arg)
{
	static_cast<source*>(arg)->returned.fetch_add(1);
	delete static_cast<long*>(element);
}

mempool* make_pool(int min_nr, source* s)
{
	return mempool_create_node_noprof(min_nr, source_alloc, source_free, s, GFP_KERNEL, NUMA_NO_NODE);
}

bool waits_for_element(mempool* pool)
{
	return pool_test::eventually([&] { return waitqueue_active(&pool->wait); });
}

constexpr gfp_t ADDED = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;

class Pool : public ::testing::Test {
protected:
	void SetUp() override { kmalloc_live = tarvo_host::live_allocations(); }
	void TearDown() override
	{
		tarvo_host::fail_allocations(0);
		tarvo_host::cap_timed_sleeps(0);
		EXPECT_EQ(tarvo_host::live_allocations(), kmalloc_live);
	}
	long kmalloc_live = 0;
};

TEST_F(Pool, ReserveCarriesRequestsThatMayNotSleep)
{
	const gfp_t rows[] = { GFP_ATOMIC, GFP_NOWAIT, GFP_NOIO & ~__GFP_DIRECT_RECLAIM };
	for (gfp_t gfp : rows) {
		source s;
		mempool* pool = make_pool(2, &s);
		ASSERT_NE(pool, nullptr);
		EXPECT_EQ(pool->reserve_count, 2);
		s.budget = 0;
		(void)s.take_requests();
		long io_sleeps = tarvo_host::io_sleeps();
		void* a = mempool_alloc(pool, gfp);
		void* b = mempool_alloc(pool, gfp);
		EXPECT_NE(a, nullptr);
		EXPECT_NE(b, nullptr);
		EXPECT_NE(a, b);
		EXPECT_EQ(mempool_alloc(pool, gfp), nullptr);
		// The allocator was asked first each time, never with direct reclaim.
		std::vector<gfp_t> req = s.take_requests();
		EXPECT_EQ(req.size(), 3u) << gfp;
		for (gfp_t r : req) {
			EXPECT_FALSE(r & (__GFP_DIRECT_RECLAIM | __GFP_IO)) << r;
			EXPECT_EQ(r & ADDED, ADDED) << r;
		}
		EXPECT_EQ(tarvo_host::io_sleeps(), io_sleeps);
		mempool_free(a, pool);
		mempool_free(b, pool);
		EXPECT_EQ(pool->reserve_count, 2);
		mempool_destroy(pool);
		EXPECT_EQ(s.live(), 0);
	}
}

TEST_F(Pool, SleepingRequestTriesReducedThenFullFlagsBeforeTheReserve)
{
	source s;
	mempool* pool = make_pool(1, &s);
	ASSERT_NE(pool, nullptr);
	s.budget = 0;
	(void)s.take_requests();
	void* a = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_NE(a, nullptr);
	// Reduced flags, then the reserve had one: no second call.
	std::vector<gfp_t> req = s.take_requests();
	ASSERT_EQ(req.size(), 1u);
	EXPECT_EQ(req[0], (GFP_KERNEL | ADDED) & ~(__GFP_DIRECT_RECLAIM | __GFP_IO));
	mempool_free(a, pool);
	mempool_destroy(pool);
}

TEST_F(Pool, SleepingRequestBlocksUntilAnotherThreadFrees)
{
	source s;
	mempool* pool = make_pool(2, &s);
	ASSERT_NE(pool, nullptr);
	s.budget = 0;
	void* a = mempool_alloc(pool, GFP_KERNEL);
	void* b = mempool_alloc(pool, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	(void)s.take_requests();

	long io_sleeps = tarvo_host::io_sleeps();
	std::atomic<void*> got{ nullptr };
	std::thread waiter([&] { got = mempool_alloc(pool, GFP_KERNEL); });
	ASSERT_TRUE(waits_for_element(pool));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(got.load(), nullptr); // still blocked
	mempool_free(a, pool);
	waiter.join();
	EXPECT_EQ(got.load(), a);
	EXPECT_FALSE(waitqueue_active(&pool->wait));
	EXPECT_GE(tarvo_host::io_sleeps(), io_sleeps + 1);
	EXPECT_EQ(tarvo_host::last_io_timeout(), 500); // 5 seconds
	// Before sleeping it asked with reduced, then full flags.
	std::vector<gfp_t> req = s.take_requests();
	ASSERT_GE(req.size(), 2u);
	EXPECT_FALSE(req[0] & __GFP_DIRECT_RECLAIM);
	EXPECT_EQ(req[1], GFP_KERNEL | ADDED);
	mempool_free(got.load(), pool);
	mempool_free(b, pool);
	mempool_destroy(pool);
	EXPECT_EQ(s.live(), 0);
}

TEST_F(Pool, SleepingRequestRetriesTheAllocatorAfterItsTimeOut)
{
	tarvo_host::cap_timed_sleeps(2); // the 5-second timer fires at once
	source s;
	mempool* pool = make_pool(0, &s);
	ASSERT_NE(pool, nullptr);
	s.budget = 0;
	long io_sleeps = tarvo_host::io_sleeps();
	std::thread refill([&] {
		EXPECT_TRUE(pool_test::eventually([&] { return tarvo_host::io_sleeps() >= io_sleeps + 3; }));
		s.budget = 1;
	});
	void* e = mempool_alloc(pool, GFP_KERNEL);
	refill.join();
	EXPECT_NE(e, nullptr);
	EXPECT_GE(tarvo_host::io_sleeps(), io_sleeps + 3);
	mempool_free(e, pool); // a reserve of 0 is always full
	EXPECT_EQ(s.live(), 0);
	mempool_destroy(pool);
}

TEST_F(Pool, FreeRefillsAShortReserveAndOtherwiseCallsFree)
{
	struct row {
		int taken_from_reserve; // elements popped before the frees
		int extra;		// elements the allocator handed out on top
		int frees_expected;	// of the freed elements, how many reach `free`
	} rows[] = {
		{ 0, 1, 1 }, // full reserve: straight to `free`
		{ 2, 0, 0 }, // short by two: both pushed back
		{ 1, 2, 2 }, // short by one: one pushed, two freed
	};
	for (const row& r : rows) {
		source s;
		mempool* pool = make_pool(3, &s);
		ASSERT_NE(pool, nullptr);
		std::vector<void*> out;
		s.budget = 0;
		for (int i = 0; i < r.taken_from_reserve; i++)
			out.push_back(mempool_alloc(pool, GFP_ATOMIC));
		s.budget = -1;
		for (int i = 0; i < r.extra; i++)
			out.push_back(mempool_alloc(pool, GFP_ATOMIC));
		long returned = s.returned;
		for (void* e : out)
			mempool_free(e, pool);
		mempool_free(nullptr, pool);
		EXPECT_EQ(s.returned - returned, r.frees_expected);
		EXPECT_EQ(pool->reserve_count, 3);
		mempool_destroy(pool);
		EXPECT_EQ(s.live(), 0);
	}
}

TEST_F(Pool, PreallocatedTakesOnlyFromTheReserve)
{
	source s;
	mempool* pool = make_pool(2, &s);
	ASSERT_NE(pool, nullptr);
	(void)s.take_requests();
	void* a = mempool_alloc_preallocated(pool);
	void* b = mempool_alloc_preallocated(pool);
	EXPECT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(mempool_alloc_preallocated(pool), nullptr);
	EXPECT_TRUE(s.take_requests().empty());
	mempool_free(a, pool);
	mempool_free(b, pool);
	mempool_destroy(pool);
}

TEST_F(Pool, Resize)
{
	struct row {
		int min_nr, new_min;
		long budget_after_init; // allocator calls allowed during the resize
		bool array_fails;
		int result, reserve_min, reserve_count;
		long frees; // elements the resize gave back
	} rows[] = {
		{ 4, 1, -1, false, 0, 1, 1, 3 },
		{ 4, 4, -1, false, 0, 4, 4, 0 },
		{ 2, 5, -1, false, 0, 5, 5, 0 },
		{ 2, 5, 1, false, 0, 5, 3, 0 },	      // the allocator fails: filled later by frees
		{ 2, 5, -1, true, -ENOMEM, 2, 2, 0 }, // no larger array
	};
	for (const row& r : rows) {
		source s;
		mempool* pool = make_pool(r.min_nr, &s);
		ASSERT_NE(pool, nullptr);
		s.budget = r.budget_after_init;
		if (r.array_fails)
			tarvo_host::fail_allocations(1);
		EXPECT_EQ(mempool_resize(pool, r.new_min), r.result);
		tarvo_host::fail_allocations(0);
		EXPECT_EQ(pool->reserve_min, r.reserve_min);
		EXPECT_EQ(pool->reserve_count, r.reserve_count);
		EXPECT_EQ(s.returned.load(), r.frees);
		EXPECT_EQ(s.live(), r.reserve_count);

		// Later frees fill what the resize could not.
		s.budget = -1;
		std::vector<void*> extra;
		for (int i = 0; i < 3; i++)
			extra.push_back(mempool_alloc(pool, GFP_KERNEL));
		for (void* e : extra)
			mempool_free(e, pool);
		EXPECT_EQ(pool->reserve_count, r.reserve_min);
		mempool_destroy(pool);
		EXPECT_EQ(s.live(), 0);
	}
}

TEST_F(Pool, ResizeToNothingIsFatal)
{
	source s;
	mempool* pool = make_pool(1, &s);
	ASSERT_NE(pool, nullptr);
	EXPECT_DEATH((void)mempool_resize(pool, 0), "");
	mempool_destroy(pool);
}

TEST_F(Pool, FailedInitialisationGivesBackWhatItGot)
{
	struct row {
		int min_nr;
		unsigned long kmalloc_fails; // n-th kmalloc fails (1: the record, 2: the array)
		long budget;		     // allocator calls that succeed
		long handed;
	} rows[] = {
		{ 5, 0, 2, 2 },	 // the third element fails
		{ 5, 0, 0, 0 },
		{ 5, 1, -1, 0 }, // no record
		{ 5, 2, -1, 0 }, // no array
		{ -1, 0, -1, 0 },
	};
	for (const row& r : rows) {
		source s;
		s.budget = r.budget;
		tarvo_host::fail_allocations(r.kmalloc_fails);
		EXPECT_EQ(make_pool(r.min_nr, &s), nullptr);
		tarvo_host::fail_allocations(0);
		EXPECT_EQ(s.handed.load(), r.handed);
		EXPECT_EQ(s.live(), 0);
	}
	// The embedded form reports -ENOMEM and leaves nothing to exit.
	source s;
	s.budget = 1;
	mempool pool;
	EXPECT_EQ(mempool_init_noprof(&pool, 3, source_alloc, source_free, &s), -ENOMEM);
	EXPECT_EQ(s.live(), 0);
	EXPECT_EQ(pool.reserve_stack, nullptr);
}

TEST_F(Pool, EmptyReserveIsAllowed)
{
	source s;
	mempool pool;
	ASSERT_EQ(mempool_init_noprof(&pool, 0, source_alloc, source_free, &s), 0);
	s.budget = 0;
	EXPECT_EQ(mempool_alloc(&pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(mempool_alloc_preallocated(&pool), nullptr);
	mempool_exit(&pool);
	mempool_destroy(nullptr);
}

TEST_F(Pool, SizedAndSlabElements)
{
	struct row {
		mempool_alloc_t alloc;
		mempool_free_t free;
		size_t size;
	} rows[] = {
		{ mempool_kmalloc, mempool_kfree, 200 },
		{ mempool_kvmalloc, mempool_kvfree, 3 << 20 },
	};
	for (const row& r : rows) {
		mempool* sized = mempool_create_node_noprof(3, r.alloc, r.free, reinterpret_cast<void*>(r.size),
							    GFP_KERNEL, NUMA_NO_NODE);
		ASSERT_NE(sized, nullptr);
		EXPECT_EQ(tarvo_host::live_allocations(), kmalloc_live + 3 + 2); // elements, array, record
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(ksize(sized->reserve_stack[i]), r.size);
		// With the allocator failing, the reserve answers.
		tarvo_host::fail_allocations(1, true);
		void* e = mempool_alloc(sized, GFP_NOWAIT);
		tarvo_host::fail_allocations(0);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(sized->reserve_count, 2);
		mempool_free(e, sized);
		mempool_destroy(sized);
	}

	// The host platform's caches live as long as the process.
	static kmem_cache* cache = kmem_cache_create("pool_objs", 96, 32, 0, nullptr);
	ASSERT_NE(cache, nullptr);
	kmalloc_live = tarvo_host::live_allocations();
	mempool pool;
	ASSERT_EQ(mempool_init_noprof(&pool, 2, mempool_alloc_slab, mempool_free_slab, cache), 0);
	void* objs[4];
	for (void*& o : objs) {
		o = mempool_alloc(&pool, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 32, 0u);
	}
	for (void* o : objs)
		mempool_free(o, &pool);
	EXPECT_EQ(pool.reserve_count, 2);
	mempool_exit(&pool);
}

// Many threads drawing on a pool whose allocator always fails: every
// element they take comes from the reserve and goes back to it, and no
// waiter is left to its 5-second timer.
TEST_F(Pool, ThreadsShareTheReserveWithoutLostWakeUps)
{
	source s;
	mempool* pool = make_pool(3, &s);
	ASSERT_NE(pool, nullptr);
	s.budget = 0;
	constexpr int THREADS = 4, ROUNDS = 500;
	long timed_out = tarvo_host::sleeps_timed_out();
	std::vector<std::thread> threads;
	std::atomic<int> in_use{ 0 }, max_in_use{ 0 };
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				void* e = mempool_alloc(pool, GFP_KERNEL);
				int n = in_use.fetch_add(1) + 1;
				int m = max_in_use.load();
				while (n > m && !max_in_use.compare_exchange_weak(m, n)) {
				}
				in_use.fetch_sub(1);
				mempool_free(e, pool);
			}
		});
	}
	for (std::thread& t : threads)
		t.join();
	EXPECT_EQ(tarvo_host::sleeps_timed_out(), timed_out);
	EXPECT_LE(max_in_use.load(), 3);
	EXPECT_EQ(pool->reserve_count, 3);
	EXPECT_FALSE(waitqueue_active(&pool->wait));
	mempool_destroy(pool);
	EXPECT_EQ(s.live(), 0);
}

} // namespace
