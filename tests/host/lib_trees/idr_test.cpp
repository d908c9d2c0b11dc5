// ID allocators: edge cases and randomised runs against std::map / std::set.
#include "tree_test_support.h"

#include <tarvo/idr.h>

using namespace tarvo;
using trees_test::fake_ptr;

namespace {

class IdrTest : public trees_test::TreeTest {};

TEST_F(IdrTest, SingleSlotRange)
{
	idr idr;
	idr_init(&idr);
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(1), 0, 1, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(2), 0, 1, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_find(&idr, 0), fake_ptr(1));
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(2), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(new_warnings(), 1);
	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
}

TEST_F(IdrTest, BaseOneNeverReturnsZero)
{
	idr idr;
	idr_init_base(&idr, 1);
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(2), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 1), fake_ptr(1));
	EXPECT_EQ(idr_remove(&idr, 1), fake_ptr(1));
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(3), 0, 0, GFP_KERNEL), 1);
	idr_destroy(&idr);
}

TEST_F(IdrTest, CyclicWrapsToStart)
{
	idr idr;
	idr_init(&idr);
	for (int expect = 1; expect <= 3; expect++) {
		EXPECT_EQ(idr_alloc_cyclic(&idr, fake_ptr(expect), 1, 4, GFP_KERNEL), expect);
	}
	EXPECT_EQ(idr_remove(&idr, 2), fake_ptr(2));
	EXPECT_EQ(idr_alloc_cyclic(&idr, fake_ptr(9), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, fake_ptr(9), 1, 4, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);
}

TEST_F(IdrTest, GetNextReplaceAndForEach)
{
	idr idr;
	idr_init(&idr);
	ASSERT_EQ(idr_alloc(&idr, fake_ptr(3), 3, 4, GFP_KERNEL), 3);
	ASSERT_EQ(idr_alloc(&idr, fake_ptr(7), 7, 8, GFP_KERNEL), 7);
	int id = 5;
	EXPECT_EQ(idr_get_next(&idr, &id), fake_ptr(7));
	EXPECT_EQ(id, 7);
	id = 8;
	EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
	EXPECT_EQ(id, 8);

	EXPECT_EQ(idr_replace(&idr, fake_ptr(30), 3), fake_ptr(3));
	EXPECT_EQ(idr_find(&idr, 3), fake_ptr(30));
	EXPECT_EQ(idr_replace(&idr, fake_ptr(4), 4), ERR_PTR(-ENOENT));

	std::vector<int> ids;
	auto collect = [](int id, void* p, void* data) {
		static_cast<std::vector<int>*>(data)->push_back(id);
		return 0;
	};
	EXPECT_EQ(idr_for_each(&idr, collect, &ids), 0);
	EXPECT_EQ(ids, (std::vector<int>{3, 7}));
	auto stop_at_seven = [](int id, void* p, void* data) { return id == 7 ? 42 : 0; };
	EXPECT_EQ(idr_for_each(&idr, stop_at_seven, nullptr), 42);
	idr_destroy(&idr);
}

TEST_F(IdrTest, RemovedIdIsFoundAgain)
{
	idr idr;
	idr_init(&idr);
	for (int i = 0; i < 200; i++) {
		ASSERT_EQ(idr_alloc(&idr, fake_ptr(i + 1), 0, 0, GFP_KERNEL), i);
	}
	EXPECT_EQ(idr_remove(&idr, 77), fake_ptr(78));
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(1000), 0, 0, GFP_KERNEL), 77);
	EXPECT_EQ(idr_alloc(&idr, fake_ptr(1001), 0, 0, GFP_KERNEL), 200);
	idr_destroy(&idr);
}

TEST_F(IdrTest, RandomisedAgainstMap)
{
	for (uint64_t seed = 1; seed <= 8; seed++) {
		std::mt19937_64 rng(seed);
		idr idr;
		idr_init_base(&idr, seed % 3);
		std::map<int, void*> model;
		int base = seed % 3;

		for (int step = 0; step < 4000; step++) {
			unsigned int op = rng() % 5;
			if (op < 2) {
				int start = rng() % 2 ? rng() % 300 : rng() % 100000;
				int end = rng() % 3 ? 0 : start + 1 + rng() % 50;
				int max = end > 0 ? end - 1 : IDR_INT_MAX;
				int expect = std::max(start, base);
				while (model.count(expect) && expect <= max)
					expect++;
				void* p = (rng() % 10) ? fake_ptr(rng() % 5000 + 1) : nullptr;
				int got = idr_alloc(&idr, p, start, end, GFP_KERNEL);
				if (expect > max) {
					ASSERT_EQ(got, -ENOSPC);
				} else {
					ASSERT_EQ(got, expect);
					model[got] = p;
				}
			} else if (op == 2 && !model.empty()) {
				auto it = std::next(model.begin(), rng() % model.size());
				ASSERT_EQ(idr_remove(&idr, it->first), it->second);
				model.erase(it);
			} else {
				int id = rng() % 2 && !model.empty() ? std::next(model.begin(), rng() % model.size())->first
								     : rng() % 3000;
				auto it = model.find(id);
				ASSERT_EQ(idr_find(&idr, id), it == model.end() ? nullptr : it->second);
				int next = id;
				void* entry = idr_get_next(&idr, &next);
				auto nx = model.lower_bound(id);
				while (nx != model.end() && !nx->second)
					++nx; // IDs holding NULL are skipped by walks
				if (nx == model.end()) {
					ASSERT_EQ(entry, nullptr);
				} else {
					ASSERT_EQ(next, nx->first);
					ASSERT_EQ(entry, nx->second);
				}
			}
		}
		idr_destroy(&idr);
		ASSERT_TRUE(idr_is_empty(&idr));
	}
}

class IdaTest : public trees_test::TreeTest {};

TEST_F(IdaTest, ValueChunkTurnsIntoABitmap)
{
	ida ida;
	ida_init(&ida);
	for (int i = 0; i < 63; i++) {
		ASSERT_EQ(ida_alloc_range(&ida, 0, ~0U, GFP_KERNEL), i);
	}
	EXPECT_TRUE(xa_is_value(ida.xa.head));
	EXPECT_EQ(ida_alloc_range(&ida, 0, ~0U, GFP_KERNEL), 63);
	EXPECT_FALSE(xa_is_value(ida.xa.head));
	EXPECT_EQ(ida_alloc_range(&ida, 1000, 999, GFP_KERNEL), -ENOSPC);
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdaTest, FreeingAnUnallocatedIdWarns)
{
	ida ida;
	ida_init(&ida);
	ASSERT_EQ(ida_alloc_range(&ida, 5, 10, GFP_KERNEL), 5);
	ida_free(&ida, 6);
	ida_free(&ida, 3000);
	EXPECT_EQ(new_warnings(), 2);
	EXPECT_EQ(ida_alloc_range(&ida, 5, 10, GFP_KERNEL), 6);
	ida_free(&ida, 5);
	ida_free(&ida, 6);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdaTest, BitmapNeededWithoutSleepingFallsBackToTheCallersFlags)
{
	ida ida;
	ida_init(&ida);
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(ida_alloc_range(&ida, 500, 600, GFP_KERNEL), 500);
	ida_destroy(&ida);
}

TEST_F(IdaTest, RandomisedAgainstSet)
{
	for (uint64_t seed = 1; seed <= 6; seed++) {
		std::mt19937_64 rng(seed);
		ida ida;
		ida_init(&ida);
		std::set<unsigned int> used;
		for (int step = 0; step < 6000; step++) {
			if (rng() % 3 == 0 && !used.empty()) {
				unsigned int id = *std::next(used.begin(), rng() % used.size());
				ida_free(&ida, id);
				used.erase(id);
				continue;
			}
			unsigned int min = rng() % 2 ? rng() % 200 : rng() % 10000;
			unsigned int max = rng() % 3 ? ~0U : min + rng() % 100;
			unsigned int limit = static_cast<int>(max) < 0 ? IDR_INT_MAX : max;
			unsigned int expect = min;
			while (used.count(expect) && expect <= limit)
				expect++;
			int got = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			if (expect > limit) {
				ASSERT_EQ(got, -ENOSPC);
			} else {
				ASSERT_EQ(got, static_cast<int>(expect)) << "seed " << seed << " step " << step;
				used.insert(expect);
			}
		}
		EXPECT_EQ(tarvo_host::warnings(), tarvo_host::warnings());
		for (unsigned int id : used)
			ida_free(&ida, id);
		EXPECT_TRUE(ida_is_empty(&ida));
		EXPECT_EQ(new_warnings(), 0);
	}
}

} // namespace

namespace {

// idr_find under RCU beside allocation and removal sees, for every ID,
// nothing or the pointer stored for that ID.
TEST_F(IdrTest, RcuFindBesideAllocation)
{
	idr idr;
	idr_init(&idr);
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0};
	auto reader = [&](unsigned int cpu) {
		tarvo_host::set_current_cpu(cpu);
		std::mt19937_64 rng(cpu);
		while (!stop.load(std::memory_order_relaxed)) {
			int id = rng() % 5000;
			void* p;
			{
				RcuReadGuard rcu;
				p = idr_find(&idr, id);
			}
			if (p && p != fake_ptr(id + 1))
				bad++;
		}
	};
	std::vector<std::thread> readers;
	for (unsigned int cpu = 1; cpu <= 3; cpu++)
		readers.emplace_back(reader, cpu);
	std::mt19937_64 rng(3);
	std::set<int> used;
	for (int step = 0; step < 40000; step++) {
		int start = rng() % 5000;
		if (rng() % 2 && !used.empty()) {
			auto it = used.lower_bound(start);
			if (it == used.end())
				it = used.begin();
			idr_remove(&idr, *it);
			used.erase(it);
		} else {
			int id = start;
			while (used.count(id))
				id++;
			if (id >= 5000)
				continue;
			ASSERT_EQ(idr_alloc(&idr, fake_ptr(id + 1), id, id + 1, GFP_KERNEL), id);
			used.insert(id);
		}
		if (step % 4096 == 0)
			tarvo_host::rcu_drain();
	}
	stop = true;
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	idr_destroy(&idr);
}

} // namespace
