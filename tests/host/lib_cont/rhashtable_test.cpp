// Resizable hash tables: parameters, thresholds, a differential run against
// std::unordered_map through grows and shrinks, collisions, list tables,
// nested tables, walkers, and lock-free readers beside writers and resizes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rht_services_host.h"
#include "warn_capture.h"

#include <tarvo/rhashtable.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

struct Obj {
	u32 key;
	u32 value;
	rht_node node;
};

struct ListObj {
	u32 key;
	int id;
	rhl_node node;
};

rht_params obj_params()
{
	rht_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, node);
	return p;
}

u32 collide(const void*, u32, u32) { return 7; }

// Gives objs[0..n) the keys first, first + 1, ... and inserts them; the
// first error, or 0.
int insert_keys(rhashtable* ht, Obj* objs, u32 n, u32 first = 0)
{
	for (u32 i = 0; i < n; i++) {
		objs[i].key = first + i;
		int err = rhashtable_insert_fast(ht, &objs[i].node);
		if (err)
			return err;
	}
	return 0;
}

size_t chain_count(rhashtable* ht)
{
	// Elements reachable in every table of the chain.
	size_t n = 0;
	RcuReadGuard rcu;
	for (rht_bucket_table* tbl = ht->tbl; tbl; tbl = tbl->future_tbl)
		for (unsigned int i = 0; i < tbl->size; i++)
			for (rht_node* he = rht_ptr_rcu(rht_bucket(tbl, i)); !rht_is_a_nulls(he); he = he->next)
				n++;
	return n;
}

class Rht : public testing::Test {
protected:
	void SetUp() override { allocs_ = tarvo_host::live_allocations(); }
	void TearDown() override
	{
		rht_host::run_queued_work();
		tarvo_host::rcu_drain();
		EXPECT_EQ(tarvo_host::live_allocations(), allocs_);
	}
	long allocs_ = 0;
};

} // namespace

TEST_F(Rht, InitParameters)
{
	struct Row {
		u16 key_len, nelem_hint, min_size;
		unsigned int max_size;
		unsigned int want_size, want_key_len, want_max_elems;
		bool word_hash;
	};
	const Row rows[] = {
		{6, 0, 0, 0, 64, 6, 1u << 31, false},
		{8, 0, 0, 0, 64, 2, 1u << 31, true},
		{4, 100, 0, 0, 256, 1, 1u << 31, true},
		{4, 2, 0, 0, 4, 1, 1u << 31, true},
		{4, 0, 100, 0, 128, 1, 1u << 31, true},
		{4, 0, 0, 1000, 64, 1, 1024, true},
	};
	for (const Row& r : rows) {
		rht_params p{};
		p.key_len = r.key_len;
		p.nelem_hint = r.nelem_hint;
		p.min_size = r.min_size;
		p.max_size = r.max_size;
		rhashtable ht;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.tbl->size, r.want_size) << r.key_len << " " << r.nelem_hint;
		EXPECT_EQ(ht.key_len, r.want_key_len);
		EXPECT_EQ(ht.max_elems, r.want_max_elems);
		EXPECT_GE(ht.p.min_size, 4);
		u32 key[2] = {1, 2};
		u32 expect = r.word_hash ? jhash2(key, r.want_key_len, 5) : jhash(key, r.key_len, 5);
		EXPECT_EQ(ht.p.hashfn(key, ht.key_len, 5), expect);
		rhashtable_destroy(&ht);
	}
	rht_params bad{};
	rhashtable ht;
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL);
	bad.obj_hashfn = collide; // without a compare function
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL);
}

TEST_F(Rht, GrowthQueuedAbove75Percent)
{
	rht_params p = obj_params();
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<Obj> objs(49);
	ASSERT_EQ(insert_keys(&ht, objs.data(), 48), 0);
	EXPECT_EQ(rht_host::queued_work(), 0);
	objs[48].key = 48;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[48].node), 0);
	EXPECT_EQ(rht_host::queued_work(), 1);
	rht_host::run_queued_work();
	EXPECT_EQ(ht.tbl->size, 128u);
	for (u32 i = 0; i < 49; i++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, DifferentialAgainstUnorderedMap)
{
	rht_params p = obj_params();
	p.automatic_shrinking = true;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::mt19937 rng(2024);
	std::unordered_map<u32, Obj*> model;
	std::set<unsigned int> sizes;
	for (int step = 0; step < 40000; step++) {
		// Grow for the first half, shrink in the second.
		bool growing = step < 20000;
		u32 key = rng() % 8000;
		unsigned int op = rng() % 10;
		if (op < (growing ? 6u : 2u)) {
			auto* o = new Obj{key, static_cast<u32>(step), {}};
			int err = rhashtable_lookup_insert_fast(&ht, &o->node);
			if (model.count(key)) {
				EXPECT_EQ(err, -EEXIST);
				delete o;
			} else {
				ASSERT_EQ(err, 0);
				model[key] = o;
			}
		} else if (op < 8) {
			auto it = model.find(key);
			Obj* o = it == model.end() ? nullptr : it->second;
			if (o) {
				ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node), 0);
				model.erase(it);
				tarvo::synchronize_rcu();
				delete o;
			}
		} else {
			auto it = model.find(key);
			EXPECT_EQ(rhashtable_lookup_fast(&ht, &key), it == model.end() ? nullptr : it->second);
		}
		if (step % 97 == 0)
			rht_host::run_queued_work();
		sizes.insert(ht.tbl->size);
		ASSERT_EQ(static_cast<size_t>(atomic_read(&ht.nelems)), model.size());
	}
	rht_host::run_queued_work();
	EXPECT_EQ(chain_count(&ht), model.size());
	for (auto& [k, o] : model)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k), o);
	// It grew well past the start and shrank back.
	EXPECT_GE(*sizes.rbegin(), 4096u);
	EXPECT_LT(ht.tbl->size, *sizes.rbegin());
	rhashtable_free_and_destroy(&ht, [](void* obj, void*) { delete static_cast<Obj*>(obj); }, nullptr);
}

TEST_F(Rht, SeventeenCollisionsForceSameSizeRehash)
{
	rht_params p = obj_params();
	p.hashfn = collide;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<Obj> objs(17);
	rht_bucket_table* first = ht.tbl;
	ASSERT_EQ(insert_keys(&ht, objs.data(), 16), 0);
	EXPECT_EQ(first->future_tbl, nullptr);
	objs[16].key = 16;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[16].node), 0);
	ASSERT_NE(first->future_tbl, nullptr);
	EXPECT_EQ(first->future_tbl->size, first->size);
	EXPECT_NE(first->future_tbl->hash_rnd, first->hash_rnd);
	for (u32 i = 0; i < 17; i++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, DuplicatesRejectedOrChained)
{
	rht_params p = obj_params();
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Obj a{5, 1, {}}, b{5, 2, {}};
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &a.node), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b.node), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_key(&ht, &b.key, &b.node), &a);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &b.node), -ENOENT);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &a.node), 0);
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &a.key), nullptr);
	rhashtable_destroy(&ht);

	rht_params lp{};
	lp.key_len = sizeof(u32);
	lp.key_offset = offsetof(ListObj, key);
	lp.head_offset = offsetof(ListObj, node);
	rhltable hlt;
	ASSERT_EQ(rhltable_init(&hlt, &lp), 0);
	ListObj l[4] = {{9, 0, {}}, {9, 1, {}}, {9, 2, {}}, {3, 3, {}}};
	for (auto& x : l)
		ASSERT_EQ(rhltable_insert(&hlt, &x.node), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2); // one per key
	auto ids = [&](u32 key) {
		std::vector<int> out;
		RcuReadGuard rcu;
		for (rhl_node* n = rhltable_lookup(&hlt, &key); n; n = n->next)
			out.push_back(entry_of(n, ListObj, node)->id);
		return out;
	};
	EXPECT_EQ(ids(9), (std::vector<int>{2, 1, 0}));
	EXPECT_EQ(rhltable_remove(&hlt, &l[1].node), 0); // middle of the list
	EXPECT_EQ(ids(9), (std::vector<int>{2, 0}));
	EXPECT_EQ(rhltable_remove(&hlt, &l[2].node), 0); // the list's first
	EXPECT_EQ(ids(9), (std::vector<int>{0}));
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	EXPECT_EQ(rhltable_remove(&hlt, &l[0].node), 0);
	EXPECT_EQ(ids(9), (std::vector<int>{}));
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	EXPECT_EQ(rhltable_remove(&hlt, &l[0].node), -ENOENT);
	int freed = 0;
	ASSERT_EQ(rhltable_insert(&hlt, &l[1].node), 0);
	rhashtable_free_and_destroy(&hlt.ht, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &freed);
	EXPECT_EQ(freed, 2);
}

TEST_F(Rht, ElementLimitAndAllocationFailure)
{
	rht_params p = obj_params();
	p.max_size = 4;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(ht.max_elems, 8u);
	std::vector<Obj> objs(9);
	ASSERT_EQ(insert_keys(&ht, objs.data(), 8), 0);
	objs[8].key = 8;
	EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[8].node), -E2BIG);
	rhashtable_destroy(&ht);

	// Over-full with no atomic memory: -ENOMEM, and the resize is queued
	// to retry in process context.
	rht_params q = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &q), 0);
	std::vector<Obj> many(66);
	ASSERT_EQ(insert_keys(&ht, many.data(), 65), 0);
	rht_bucket_table* tbl = ht.tbl;
	// 65 > 64 buckets: the next insert must rehash first.
	if (!tbl->future_tbl) {
		tarvo_host::fail_allocations(1, true);
		many[65].key = 65;
		EXPECT_EQ(rhashtable_insert_fast(&ht, &many[65].node), -ENOMEM);
		tarvo_host::fail_allocations(0);
		EXPECT_GE(rht_host::queued_work(), 1);
	}
	rht_host::run_queued_work();
	EXPECT_GT(ht.tbl->size, 64u);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, NestedTableWhenAtomicAllocationFails)
{
	rht_params p = obj_params();
	p.min_size = 1024;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(ht.tbl->size, 1024u);
	std::vector<Obj> objs(1300);
	for (u32 i = 0; i < objs.size(); i++)
		objs[i].key = i;
	// No worker runs: the table fills up to over-full.
	u32 i = 0;
	for (; i < 1025; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
	ASSERT_EQ(ht.tbl->future_tbl, nullptr);
	// The next insert rehashes synchronously; the flat 2048-bucket table
	// cannot be had atomically, so a nested one is built.
	tarvo_host::fail_allocations(1);
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i++].node), 0);
	tarvo_host::fail_allocations(0);
	rht_bucket_table* nested = ht.tbl->future_tbl;
	ASSERT_NE(nested, nullptr);
	EXPECT_EQ(nested->size, 2048u);
	EXPECT_EQ(nested->nest, 2u);
	for (; i < objs.size(); i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
	for (u32 k = 0; k < objs.size(); k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k), &objs[k]) << k;
	// Nested levels exist only where buckets were used.
	EXPECT_NE(rht_bucket_nested(nested, 5), nullptr);
	// The worker replaces the nested table with a flat one.
	rht_host::run_queued_work();
	EXPECT_EQ(ht.tbl->nest, 0u);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	EXPECT_EQ(chain_count(&ht), objs.size());
	for (u32 k = 0; k < objs.size(); k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k), &objs[k]) << k;
	ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[7].node), 0);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, WalkSeesEveryObjectAndRestartsAfterResize)
{
	rht_params p = obj_params();
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<Obj> objs(40);
	ASSERT_EQ(insert_keys(&ht, objs.data(), 40), 0);
	rht_iterator iter;
	rhashtable_walk_enter(&ht, &iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	std::multiset<u32> seen;
	for (int n = 0; n < 10; n++) {
		auto* o = static_cast<Obj*>(rhashtable_walk_next(&iter));
		ASSERT_NE(o, nullptr);
		ASSERT_FALSE(IS_ERR(o));
		seen.insert(o->key);
	}
	auto* peeked = static_cast<Obj*>(rhashtable_walk_peek(&iter));
	ASSERT_NE(peeked, nullptr);
	EXPECT_TRUE(seen.count(peeked->key)); // the current object
	rhashtable_walk_stop(&iter);

	// Grow the table while the walker is stopped.
	std::vector<Obj> more(20);
	ASSERT_EQ(insert_keys(&ht, more.data(), 20, 100), 0);
	rht_host::run_queued_work();
	ASSERT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	seen.clear();
	for (;;) {
		void* o = rhashtable_walk_next(&iter);
		if (!o)
			break;
		ASSERT_FALSE(IS_ERR(o));
		seen.insert(static_cast<Obj*>(o)->key);
	}
	rhashtable_walk_stop(&iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0); // stays at the end
	EXPECT_EQ(rhashtable_walk_next(&iter), nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), 60u);
	EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()).size(), 60u);
	rhashtable_destroy(&ht);
}

TEST_F(Rht, WalkWithResizePendingSeesAll)
{
	rht_params p = obj_params();
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<Obj> objs(60);
	ASSERT_EQ(insert_keys(&ht, objs.data(), 60), 0);
	// 49+ elements queued a grow that has not run yet.
	rht_iterator iter;
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	std::set<u32> seen;
	int again = 0;
	for (;;) {
		void* o = rhashtable_walk_next(&iter);
		if (!o)
			break;
		if (IS_ERR(o)) {
			EXPECT_EQ(PTR_ERR(o), -EAGAIN);
			again++;
			continue;
		}
		seen.insert(static_cast<Obj*>(o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), 60u);
	EXPECT_EQ(again, 0);
	rhashtable_destroy(&ht);
}

TEST(RhtConcurrent, ReadersSeeStableKeysThroughResizes)
{
	rht_params p = obj_params();
	p.automatic_shrinking = true;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	constexpr u32 stable = 500, churn = 20000;
	std::vector<Obj> keep(stable), moving(churn);
	for (u32 i = 0; i < stable; i++) {
		keep[i] = Obj{i, i * 3, {}};
		ASSERT_EQ(rhashtable_insert_fast(&ht, &keep[i].node), 0);
	}
	rht_host::start_worker();
	std::atomic<bool> stop{false};
	std::atomic<long> misses{0}, lookups{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&, r] {
			std::mt19937 rng(r);
			while (!stop.load()) {
				u32 k = rng() % stable;
				RcuReadGuard rcu;
				auto* o = static_cast<Obj*>(rhashtable_lookup(&ht, &k));
				if (!o || o->value != k * 3)
					misses++;
				lookups++;
			}
		});
	// One writer grows the table to thousands of buckets and back.
	for (int round = 0; round < 2; round++) {
		for (u32 i = 0; i < churn; i++) {
			moving[i] = Obj{stable + i, 0, {}};
			ASSERT_EQ(rhashtable_insert_fast(&ht, &moving[i].node), 0);
		}
		for (u32 i = 0; i < churn; i++)
			ASSERT_EQ(rhashtable_remove_fast(&ht, &moving[i].node), 0);
		synchronize_rcu(); // readers done with the removed objects
	}
	stop = true;
	for (auto& t : readers)
		t.join();
	rht_host::stop_worker();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_GT(lookups.load(), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(stable));
	rhashtable_destroy(&ht);
	tarvo_host::rcu_drain();
}
