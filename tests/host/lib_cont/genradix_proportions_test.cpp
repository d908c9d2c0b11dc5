// Generic radix trees and flexible proportions.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tarvo_host.h"

#include <tarvo/errno.h>
#include <tarvo/flex_proportions.h>
#include <tarvo/generic-radix-tree.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

unsigned int depth_of(const __genradix& t) { return t.root.word & GENRADIX_DEPTH_MASK; }

} // namespace

TEST(Genradix, GrowsUpwardsKeepingTheOldRoot)
{
	__genradix t{};
	EXPECT_EQ(__genradix_ptr(&t, 0), nullptr);
	auto* p0 = static_cast<u8*>(__genradix_ptr_alloc(&t, 0, nullptr, GFP_KERNEL));
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ(depth_of(t), 0u);
	*p0 = 42;
	auto* p512 = static_cast<u8*>(__genradix_ptr_alloc(&t, 512, nullptr, GFP_KERNEL));
	ASSERT_NE(p512, nullptr);
	EXPECT_EQ(depth_of(t), 1u);
	EXPECT_EQ(static_cast<u8*>(__genradix_ptr(&t, 0)), p0); // old leaf is child 0
	EXPECT_EQ(__genradix_ptr(&t, 32768), nullptr);            // beyond depth 1
	EXPECT_EQ(__genradix_ptr(&t, 1024), nullptr);             // missing leaf
	auto* far = static_cast<u8*>(__genradix_ptr_alloc(&t, 5'000'000, nullptr, GFP_KERNEL));
	ASSERT_NE(far, nullptr);
	EXPECT_EQ(depth_of(t), 3u);
	EXPECT_EQ(*static_cast<u8*>(__genradix_ptr(&t, 0)), 42);
	EXPECT_EQ(__genradix_ptr(&t, 5'000'000), far);
	__genradix_free(&t);
	EXPECT_EQ(t.root.word, 0u);
}

TEST(Genradix, TypedIndexesAndIteration)
{
	struct Obj {
		u32 a, b, c; // 12 bytes: 42 per leaf
	};
	genradix<Obj> g{};
	static_assert(genradix<Obj>::objs_per_page == 42);
	EXPECT_EQ(__genradix_idx_to_offset(43, sizeof(Obj)), 512u + 12);
	for (size_t idx : {0ul, 41ul, 42ul, 1000ul, 5000ul}) {
		Obj* o = g.ptr_alloc(idx, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		o->a = static_cast<u32>(idx);
	}
	// Forward: leaves exist for objects 0..41, 42..83, 1000's and 5000's.
	genradix_cursor it{0, 0};
	std::vector<size_t> leaves;
	while (void* p = __genradix_iter_peek(&it, &g.tree, genradix<Obj>::objs_per_page)) {
		(void)p;
		leaves.push_back(it.offset / 512);
		it.offset = (it.offset / 512 + 1) * 512; // on to the next leaf
		it.pos = it.offset / 512 * 42;
	}
	EXPECT_EQ(leaves, (std::vector<size_t>{0, 1, 1000 / 42, 5000 / 42}));
	g.free();
}

TEST(Genradix, IterationStartsAtTheOnlyLeaf)
{
	__genradix t{};
	ASSERT_NE(__genradix_ptr_alloc(&t, 5 * 512 + 7, nullptr, GFP_KERNEL), nullptr);
	// Growing from empty made the first leaf child 0; take it away so
	// that child 5 is the only leaf.
	auto** children = reinterpret_cast<void**>(t.root.word & ~GENRADIX_DEPTH_MASK);
	ASSERT_NE(children[0], nullptr);
	kfree(children[0]);
	children[0] = nullptr;
	genradix_cursor it{0, 0};
	void* p = __genradix_iter_peek(&it, &t, 512);
	EXPECT_EQ(it.offset, 5u * 512);
	EXPECT_EQ(it.pos, 5u * 512);
	EXPECT_EQ(p, __genradix_ptr(&t, 5 * 512));
	// Backward from far beyond: the last existing object of that leaf.
	genradix_cursor back{1UL << 20, 0};
	void* q = __genradix_iter_peek_prev(&back, &t, 512, 1);
	EXPECT_EQ(q, __genradix_ptr(&t, 6 * 512 - 1));
	EXPECT_EQ(back.offset, 6u * 512 - 1);
	genradix_cursor before{4 * 512, 0};
	EXPECT_EQ(__genradix_iter_peek_prev(&before, &t, 512, 1), nullptr);
	__genradix_free(&t);
}

TEST(Genradix, PreallocAndRacingAllocators)
{
	__genradix t{};
	ASSERT_EQ(__genradix_prealloc(&t, 4096, GFP_KERNEL), 0);
	for (size_t off = 0; off < 4096; off += 512)
		EXPECT_NE(__genradix_ptr(&t, off), nullptr);
	tarvo_host::fail_allocations(1, true);
	EXPECT_EQ(__genradix_prealloc(&t, 1 << 20, GFP_KERNEL), -ENOMEM);
	tarvo_host::fail_allocations(0);

	__genradix r{};
	std::vector<std::thread> threads;
	std::vector<std::vector<void*>> got(4);
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&, i] {
			for (size_t off = 0; off < 200000; off += 512)
				got[i].push_back(__genradix_ptr_alloc(&r, off, nullptr, GFP_KERNEL));
		});
	for (auto& th : threads)
		th.join();
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(got[i], got[0]); // every racer ended on the same nodes
	__genradix_free(&r);
	__genradix_free(&t);
}

TEST(Proportions, FractionsAndAgeing)
{
	proportion_global g;
	ASSERT_EQ(proportion_global_init(&g, GFP_KERNEL), 0);
	proportion_source a, b;
	ASSERT_EQ(proportion_source_init(&a, GFP_KERNEL), 0);
	ASSERT_EQ(proportion_source_init(&b, GFP_KERNEL), 0);
	unsigned long num, den;
	proportion_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 0u);
	EXPECT_GE(den, 1u);

	proportion_add(&g, &a, 300);
	proportion_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 300u);
	EXPECT_EQ(den, 301u); // the global count starts at 1
	proportion_add(&g, &b, 100);
	proportion_fraction(&g, &b, &num, &den);
	EXPECT_EQ(num, 100u);
	EXPECT_EQ(den, 401u);

	EXPECT_TRUE(proportion_new_period(&g, 1));
	proportion_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 150u);
	EXPECT_EQ(den, 200u); // 401 - (401 - 401 / 2)

	// More than 63 periods behind: reset.
	EXPECT_TRUE(proportion_new_period(&g, 64));
	proportion_fraction(&g, &b, &num, &den);
	EXPECT_EQ(num, 0u);
	EXPECT_FALSE(proportion_new_period(&g, 1)); // nothing left to age

	proportion_source_destroy(&a);
	proportion_source_destroy(&b);
	proportion_global_destroy(&g);
}

TEST(Proportions, LimitedAdding)
{
	proportion_global g;
	ASSERT_EQ(proportion_global_init(&g, GFP_KERNEL), 0);
	proportion_source a, b;
	ASSERT_EQ(proportion_source_init(&a, GFP_KERNEL), 0);
	ASSERT_EQ(proportion_source_init(&b, GFP_KERNEL), 0);
	proportion_add(&g, &a, 600);
	proportion_add(&g, &b, 399);
	unsigned long num, den;
	// a holds 600 of 1000: above half, nothing is added.
	proportion_add_limited(&g, &a, 512, 100);
	proportion_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 600u);
	// b holds 399 of 1000: only enough to reach half is added.
	proportion_add_limited(&g, &b, 512, 1000);
	proportion_fraction(&g, &b, &num, &den);
	EXPECT_LE(num * 1024, den * 512 + 1024);
	EXPECT_GT(num, 399u);
	// A limit of 1024 adds everything (still in this CPU's share of the
	// counter, so read the exact sum).
	proportion_add_limited(&g, &a, 1024, 5);
	EXPECT_EQ(percpu_counter_sum(&a.events), 605);
	proportion_source_destroy(&a);
	proportion_source_destroy(&b);
	proportion_global_destroy(&g);
}
