// Lockrefs, interval trees, timer queues and byte FIFOs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rb_check.h"
#include "warn_capture.h"

#include <tarvo/errno.h>
#include <tarvo/interval_tree.h>
#include <tarvo/kfifo.h>
#include <tarvo/lockref.h>
#include <tarvo/slab.h>
#include <tarvo/timerqueue.h>

using namespace tarvo;

// ---- lockref ----

namespace {

lockref make_lockref(int count)
{
	lockref lr;
	lr.lock_count = 0;
	spin_lock_init(&lr.lock);
	lr.count = count;
	return lr;
}

} // namespace

TEST(Lockref, Table)
{
	struct Row {
		const char* name;
		int (*op)(lockref*);
		int start;
		int result;
		int after;
	};
	const Row rows[] = {
		{"get_not_zero 0", lockref_get_not_zero, 0, 0, 0},
		{"get_not_zero 3", lockref_get_not_zero, 3, 1, 4},
		{"get_not_zero dead", lockref_get_not_zero, -128, 0, -128},
		{"put_not_zero 1", lockref_put_not_zero, 1, 0, 1},
		{"put_not_zero 2", lockref_put_not_zero, 2, 1, 1},
		{"put_return 5", lockref_put_return, 5, 4, 4},
		{"put_return 0", lockref_put_return, 0, -1, 0},
		{"get_not_dead 0", lockref_get_not_dead, 0, 1, 1},
		{"get_not_dead dead", lockref_get_not_dead, -128, 0, -128},
	};
	for (const Row& r : rows) {
		lockref lr = make_lockref(r.start);
		EXPECT_EQ(r.op(&lr), r.result) << r.name;
		EXPECT_EQ(lr.count, r.after) << r.name;
		EXPECT_FALSE(spin_is_locked(&lr.lock)) << r.name;
	}
}

TEST(Lockref, PutOrLockKeepsLockAtOne)
{
	lockref lr = make_lockref(2);
	EXPECT_EQ(lockref_put_or_lock(&lr), 1);
	EXPECT_EQ(lr.count, 1);
	EXPECT_FALSE(spin_is_locked(&lr.lock));
	EXPECT_EQ(lockref_put_or_lock(&lr), 0);
	EXPECT_TRUE(spin_is_locked(&lr.lock));
	EXPECT_EQ(lr.count, 1);
	lockref_mark_dead(&lr);
	spin_unlock(&lr.lock);
	EXPECT_EQ(lr.count, -128);
	EXPECT_EQ(lockref_get_not_dead(&lr), 0);
}

TEST(Lockref, LockedWordFallsBackOrGivesUp)
{
	lockref lr = make_lockref(3);
	spin_lock(&lr.lock);
	// put_return has no fallback: -1 and nothing changes.
	EXPECT_EQ(lockref_put_return(&lr), -1);
	EXPECT_EQ(lr.count, 3);
	std::atomic<bool> done{false};
	std::thread t([&] {
		lockref_get(&lr); // waits for the lock
		done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_FALSE(done.load());
	spin_unlock(&lr.lock);
	t.join();
	EXPECT_EQ(lr.count, 4);
}

namespace {

void lockref_stress(bool with_lock_holders)
{
	lockref lr = make_lockref(1);
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&, i] {
			for (int n = 0; n < 20000; n++) {
				if (with_lock_holders && n % 64 == i) {
					SpinGuard g(lr.lock);
					WRITE_ONCE(lr.count, READ_ONCE(lr.count) + 1);
					WRITE_ONCE(lr.count, READ_ONCE(lr.count) - 1);
				}
				lockref_get(&lr);
				EXPECT_EQ(lockref_put_not_zero(&lr), 1);
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(lr.count, 1);
}

} // namespace

TEST(Lockref, ConcurrentGetsAndPutsBalance) { lockref_stress(false); }

TEST(Lockref, ConcurrentWithLockHolders)
{
#ifdef __SANITIZE_THREAD__
	// The lock half is taken with 16-bit atomics and the count changed
	// with 64-bit ones on the same word; ThreadSanitizer does not model
	// mixed-size atomics and reports the spinlock's own accesses.
	GTEST_SKIP() << "mixed-size atomics are outside ThreadSanitizer's model";
#endif
	lockref_stress(true);
}

// ---- interval tree ----

namespace {

std::vector<std::pair<u64, u64>> query(rb_tree_root_cached* root, u64 s, u64 l)
{
	std::vector<std::pair<u64, u64>> out;
	for (interval_node* n = interval_tree_iter_first(root, s, l); n; n = interval_tree_iter_next(n, s, l))
		out.emplace_back(n->start, n->last);
	return out;
}

void check_interval_tree(rb_tree_root_cached* root)
{
	rb_check_tree(&root->root);
	std::function<u64(rb_tree_node*)> max_last = [&](rb_tree_node* rb) -> u64 {
		if (!rb)
			return 0;
		auto* n = rb_entry(rb, interval_node, rb);
		u64 m = std::max({n->last, max_last(rb->left), max_last(rb->right)});
		EXPECT_EQ(n->subtree_last, m);
		return m;
	};
	max_last(root->root.node);
	EXPECT_EQ(root->leftmost, rb_first(&root->root));
}

} // namespace

TEST(IntervalTree, Examples)
{
	rb_tree_root_cached root = RB_ROOT_CACHED;
	interval_node a{}, b{};
	a.start = 1, a.last = 5;
	b.start = 3, b.last = 3;
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	EXPECT_EQ(query(&root, 4, 10), (std::vector<std::pair<u64, u64>>{{1, 5}}));
	EXPECT_TRUE(query(&root, 6, 6).empty());
	EXPECT_EQ(query(&root, 0, 100).size(), 2u);
	interval_tree_remove(&a, &root);
	EXPECT_EQ(root.leftmost, &b.rb);
	EXPECT_EQ(query(&root, 0, 3), (std::vector<std::pair<u64, u64>>{{3, 3}}));
	// Equal starts are all found.
	interval_node e[3];
	for (auto& n : e) {
		n.start = 7;
		n.last = 9;
		interval_tree_insert(&n, &root);
	}
	EXPECT_EQ(query(&root, 8, 8).size(), 3u);
	check_interval_tree(&root);
}

TEST(IntervalTree, RandomAgainstBruteForce)
{
	std::mt19937_64 rng(5);
	rb_tree_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<interval_node>> live;
	for (int step = 0; step < 2500; step++) {
		if (live.empty() || rng() % 3) {
			auto n = std::make_unique<interval_node>();
			n->start = rng() % 1000;
			n->last = n->start + rng() % 60;
			interval_tree_insert(n.get(), &root);
			live.push_back(std::move(n));
		} else {
			size_t i = rng() % live.size();
			interval_tree_remove(live[i].get(), &root);
			live.erase(live.begin() + i);
		}
		check_interval_tree(&root);
		u64 s = rng() % 1100, l = s + rng() % 100;
		std::vector<std::pair<u64, u64>> want;
		for (auto& n : live)
			if (n->start <= l && s <= n->last)
				want.emplace_back(n->start, n->last);
		auto got = query(&root, s, l);
		// In start order; equal starts in any order.
		EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
					   [](auto& x, auto& y) { return x.first < y.first; }));
		std::sort(want.begin(), want.end());
		std::sort(got.begin(), got.end());
		ASSERT_EQ(got, want) << "step " << step;
		if (HasFailure())
			FAIL() << "step " << step;
	}
}

// ---- timer queue ----

TEST(TimerQueue, OrderAndEarliest)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node n[5];
	for (auto& x : n)
		timerqueue_init(&x);
	n[0].expires = 100;
	EXPECT_TRUE(timerqueue_add(&head, &n[0]));
	n[1].expires = 100;
	EXPECT_FALSE(timerqueue_add(&head, &n[1])); // equal: after
	n[2].expires = 100;
	EXPECT_FALSE(timerqueue_add(&head, &n[2]));
	n[3].expires = -5; // signed
	EXPECT_TRUE(timerqueue_add(&head, &n[3]));
	std::vector<timerqueue_node*> order;
	for (timerqueue_node* x = timerqueue_getnext(&head); x; x = timerqueue_iterate_next(x))
		order.push_back(x);
	EXPECT_EQ(order, (std::vector<timerqueue_node*>{&n[3], &n[0], &n[1], &n[2]}));
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
	rb_check_tree(&head.rb_root.root);

	EXPECT_TRUE(timerqueue_del(&head, &n[3]));
	EXPECT_EQ(timerqueue_getnext(&head), &n[0]);
	EXPECT_FALSE(timerqueue_node_queued(&n[3]));
	EXPECT_TRUE(timerqueue_del(&head, &n[0]));
	EXPECT_TRUE(timerqueue_del(&head, &n[1]));
	EXPECT_FALSE(timerqueue_del(&head, &n[2]));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

TEST(TimerQueue, MisuseWarnsWithoutCorrupting)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b;
	timerqueue_init(&a);
	timerqueue_init(&b);
	a.expires = 1;
	b.expires = 2;
	timerqueue_add(&head, &a);
	timerqueue_add(&head, &b);
	WarnCapture w;
	EXPECT_FALSE(timerqueue_add(&head, &b)); // already queued
	timerqueue_node c;
	timerqueue_init(&c);
	EXPECT_TRUE(timerqueue_del(&head, &c)); // never queued
	w.finish();
	EXPECT_LE(w.count(), 2);
	rb_check_tree(&head.rb_root.root);
	EXPECT_EQ(timerqueue_iterate_next(&a), &b);
	EXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
}

TEST(TimerQueue, RandomRunKeepsRules)
{
	std::mt19937_64 rng(11);
	timerqueue_head head;
	timerqueue_init_head(&head);
	std::vector<timerqueue_node> nodes(400);
	for (auto& n : nodes)
		timerqueue_init(&n);
	std::multiset<s64> model;
	for (int step = 0; step < 4000; step++) {
		timerqueue_node& n = nodes[rng() % nodes.size()];
		if (!timerqueue_node_queued(&n)) {
			n.expires = static_cast<s64>(rng() % 2000) - 1000;
			bool earliest = model.empty() || n.expires < *model.begin();
			EXPECT_EQ(timerqueue_add(&head, &n), earliest);
			model.insert(n.expires);
		} else {
			model.erase(model.find(n.expires));
			EXPECT_EQ(timerqueue_del(&head, &n), !model.empty());
		}
		rb_check_tree(&head.rb_root.root);
		timerqueue_node* first = timerqueue_getnext(&head);
		ASSERT_EQ(first == nullptr, model.empty());
		if (first) {
			ASSERT_EQ(first->expires, *model.begin());
		}
		if (HasFailure())
			FAIL() << "step " << step;
	}
}

// ---- kfifo ----

TEST(Kfifo, AllocAndInitSizes)
{
	kfifo_core f;
	ASSERT_EQ(__kfifo_alloc(&f, 100, 1, GFP_KERNEL), 0);
	EXPECT_EQ(f.mask, 127u);
	__kfifo_free(&f);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(__kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), -ENOMEM);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_alloc(&f, 16, SIZE_MAX / 4, GFP_KERNEL), -ENOMEM); // the product overflows

	char buf[100];
	ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
	EXPECT_EQ(kfifo_size(&f), 16u);
	EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
}

TEST(Kfifo, InOutWrapAndCounterWrap)
{
	kfifo_core f;
	u32 buf[8];
	ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), sizeof(u32)), 0);
	// Counters just below 2^32: they wrap during the test.
	f.in = f.out = 0xfffffffdu;
	u32 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	EXPECT_EQ(__kfifo_in(&f, src, 5), 5u);
	u32 dst[10] = {};
	EXPECT_EQ(__kfifo_out(&f, dst, 2), 2u);
	EXPECT_EQ(dst[0], 1u);
	EXPECT_EQ(dst[1], 2u);
	// 5 free now: inserting 10 stores 5.
	EXPECT_EQ(__kfifo_in(&f, src, 10), 5u);
	EXPECT_EQ(kfifo_len(&f), 8u);
	EXPECT_EQ(__kfifo_in(&f, src, 10), 0u);
	unsigned int tail;
	unsigned int linear = __kfifo_out_linear(&f, &tail, 100);
	EXPECT_EQ(tail, (0xfffffffdu + 2) & 7);
	EXPECT_EQ(linear, 8 - tail);
	EXPECT_EQ(__kfifo_out_peek(&f, dst, 10), 8u);
	EXPECT_EQ(std::vector<u32>(dst, dst + 8), (std::vector<u32>{3, 4, 5, 1, 2, 3, 4, 5}));
	EXPECT_EQ(__kfifo_out(&f, dst, 10), 8u);
	EXPECT_TRUE(kfifo_is_empty(&f));
}

TEST(Kfifo, Records)
{
	kfifo_core f;
	u8 buf[16];
	ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(300, 2), 300u);
	const char rec[] = "hello";
	EXPECT_EQ(__kfifo_in_r(&f, rec, 5, 1), 5u);
	EXPECT_EQ(kfifo_len(&f), 6u);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 5u);
	char out[8] = {};
	EXPECT_EQ(__kfifo_out_r(&f, out, 3, 1), 3u);
	EXPECT_EQ(std::string(out, 3), "hel");
	EXPECT_TRUE(kfifo_is_empty(&f)); // the whole record is gone
	EXPECT_EQ(__kfifo_out_r(&f, out, 3, 1), 0u);

	// Two-byte headers across the end of the buffer.
	f.in = f.out = 15;
	EXPECT_EQ(__kfifo_in_r(&f, rec, 5, 2), 5u);
	EXPECT_EQ(buf[15], 5);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(__kfifo_out_peek_r(&f, out, 8, 2), 5u);
	EXPECT_EQ(std::string(out, 5), "hello");
	unsigned int tail;
	EXPECT_EQ(__kfifo_out_linear_r(&f, &tail, 100, 2), 5u);
	EXPECT_EQ(tail, 17u); // a free-running position
	EXPECT_EQ(__kfifo_in_r(&f, rec, 5, 2), 5u);
	EXPECT_EQ(__kfifo_in_r(&f, rec, 5, 2), 0u); // 14 used, 7 needed
	__kfifo_skip_r(&f, 2);
	EXPECT_EQ(kfifo_len(&f), 7u);
	__kfifo_skip_r(&f, 2);
	EXPECT_TRUE(kfifo_is_empty(&f));
	__kfifo_skip_r(&f, 2); // empty: nothing to skip
	EXPECT_TRUE(kfifo_is_empty(&f));

	__kfifo_dma_in_finish_r(&f, 3, 1);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 3u);
	EXPECT_EQ(kfifo_len(&f), 4u);
}

TEST(Kfifo, ProducerAndConsumerWithoutLock)
{
	kfifo_core f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, sizeof(u32), GFP_KERNEL), 0);
	constexpr u32 total = 200000;
	std::thread producer([&] {
		u32 next = 0;
		while (next < total) {
			u32 chunk[7];
			u32 n = std::min<u32>(7, total - next);
			for (u32 i = 0; i < n; i++)
				chunk[i] = next + i;
			next += __kfifo_in(&f, chunk, n);
		}
	});
	u32 expect = 0;
	bool ordered = true;
	while (expect < total) {
		u32 chunk[5];
		unsigned int n = __kfifo_out(&f, chunk, 5);
		for (unsigned int i = 0; i < n; i++)
			ordered &= chunk[i] == expect++;
	}
	producer.join();
	EXPECT_TRUE(ordered);
	__kfifo_free(&f);
}
