// XArray: edge cases, a randomised differential run against std::map with
// marks, allocating arrays against std::set, allocation failure, and RCU
// readers racing a writer.
#include "tree_test_support.h"

#include <tarvo/xarray.h>

using namespace tarvo;
using trees_test::fake_ptr;

namespace {

class XArrayTest : public trees_test::TreeTest {};

// ---- Invariant checker ----------------------------------------------------------

struct MarkSummary {
	bool any[XA_MAX_MARKS] = {};
};

// Checks one subtree; returns which marks appear in it. Collects entries.
MarkSummary check_node(const xarray* xa, const xa_node* node, unsigned long base,
		       std::map<unsigned long, void*>& seen)
{
	MarkSummary summary;
	unsigned int count = 0, values = 0;
	bool track_free = xa->flags & xa_flag::free_tracking;

	EXPECT_EQ(node->array, xa);
	EXPECT_EQ(node->shift % XA_CHUNK_SHIFT, 0u);
	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
		void* entry = node->slots[i];
		unsigned long index = base + (static_cast<unsigned long>(i) << node->shift);
		bool marked[XA_MAX_MARKS];
		for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++)
			marked[m] = (node->marks[m] >> i) & 1;
		if (!entry) {
			for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
				bool expect = track_free && m == XA_FREE_MARK;
				EXPECT_EQ(marked[m], expect) << "mark " << m << " on empty slot " << index;
				summary.any[m] |= marked[m];
			}
			continue;
		}
		count++;
		if (xa_is_value(entry))
			values++;
		if (xa_is_node(entry)) {
			EXPECT_GT(node->shift, 0u) << "node reference at the bottom";
			const xa_node* child = xa_to_node(entry);
			EXPECT_EQ(child->parent, node);
			EXPECT_EQ(child->offset, i);
			EXPECT_EQ(child->shift + XA_CHUNK_SHIFT, node->shift);
			EXPECT_GT(child->count, 0u) << "empty node left in the tree";
			MarkSummary sub = check_node(xa, child, index, seen);
			for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
				EXPECT_EQ(marked[m], sub.any[m]) << "mark " << m << " of subtree at " << index;
				summary.any[m] |= marked[m];
			}
			continue;
		}
		EXPECT_EQ(node->shift, 0u) << "plain entry above the bottom level at " << index;
		EXPECT_FALSE(xa_is_internal(entry) && !xa_is_zero(entry)) << "stray internal entry";
		// Arrays that allocate from 1 hold index 0 with a zero entry.
		if (!(index == 0 && xa_is_zero(entry) && (xa->flags & xa_flag::index0_busy)))
			seen[index] = entry;
		for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
			if (track_free && m == XA_FREE_MARK) {
				EXPECT_FALSE(marked[m]) << "occupied index " << index << " marked free";
			}
			summary.any[m] |= marked[m];
		}
	}
	EXPECT_EQ(node->count, count);
	EXPECT_EQ(node->value_count, values);
	return summary;
}

// Walks the whole array; returns its entries (zero entries included).
std::map<unsigned long, void*> check_xarray(const xarray* xa)
{
	std::map<unsigned long, void*> seen;
	void* head = xa->head;
	if (!xa_is_node(head)) {
		if (head)
			seen[0] = head;
		return seen;
	}
	const xa_node* top = xa_to_node(head);
	EXPECT_EQ(top->parent, nullptr);
	// A top that could have been shrunk away.
	void* first = top->slots[0];
	EXPECT_FALSE(top->count == 1 && first && (xa_is_node(first) || top->shift == 0))
		<< "top node not shrunk";
	MarkSummary summary = check_node(xa, top, 0, seen);
	for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
		EXPECT_EQ(xa_marked(xa, m), summary.any[m]) << "summary of mark " << m;
	}
	return seen;
}

// ---- Edge cases ---------------------------------------------------------------

TEST_F(XArrayTest, IndexZeroLivesInTheHead)
{
	xarray xa;
	xa_init(&xa);
	EXPECT_EQ(xa_store(&xa, 0, fake_ptr(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa.head, fake_ptr(1));

	// Index 64 adds two levels: a bottom node with the old entry and a
	// shift-6 node above it; index 64 gets its own bottom node in slot 1.
	EXPECT_EQ(xa_store(&xa, 64, fake_ptr(2), GFP_KERNEL), nullptr);
	ASSERT_TRUE(xa_is_node(xa.head));
	xa_node* top = xa_to_node(xa.head);
	EXPECT_EQ(top->shift, 6);
	EXPECT_EQ(top->count, 2);
	ASSERT_TRUE(xa_is_node(top->slots[0]));
	ASSERT_TRUE(xa_is_node(top->slots[1]));
	EXPECT_EQ(xa_to_node(top->slots[0])->slots[0], fake_ptr(1));
	EXPECT_EQ(xa_to_node(top->slots[1])->slots[0], fake_ptr(2));
	check_xarray(&xa);

	// Erasing the last entry of a node frees it and shrinks back.
	EXPECT_EQ(xa_erase(&xa, 64), fake_ptr(2));
	EXPECT_EQ(xa.head, fake_ptr(1));
	EXPECT_EQ(xa_erase(&xa, 0), fake_ptr(1));
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArrayTest, ZeroEntryReadsAsNullButOccupies)
{
	xarray xa;
	xa_init(&xa);
	{
		XaLockGuard lock(&xa);
		ASSERT_EQ(__xa_insert(&xa, 5, nullptr, GFP_KERNEL), 0);
		EXPECT_EQ(__xa_insert(&xa, 5, fake_ptr(1), GFP_KERNEL), -EBUSY);
	}
	EXPECT_EQ(xa_load(&xa, 5), nullptr);
	unsigned long index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_PRESENT), nullptr) << "finders skip zero entries";
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArrayTest, ReservedInternalEntriesAreRefused)
{
	xarray xa;
	xa_init(&xa);
	void* result = xa_store(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL);
	EXPECT_TRUE(xa_is_err(result));
	EXPECT_EQ(xa_err(result), -EINVAL);
	EXPECT_EQ(new_warnings(), 1);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArrayTest, AllocatingArrayRangeAndReuse)
{
	xarray xa;
	xa_init_flags(&xa, xa_flag::alloc);
	spin_lock(&xa.lock);
	u32 id;
	for (u32 expect = 3; expect <= 5; expect++) {
		ASSERT_EQ(__xa_alloc(&xa, &id, fake_ptr(expect), XA_LIMIT(3, 5), GFP_KERNEL), 0);
		EXPECT_EQ(id, expect);
	}
	EXPECT_EQ(__xa_alloc(&xa, &id, fake_ptr(9), XA_LIMIT(3, 5), GFP_KERNEL), -EBUSY);
	__xa_erase(&xa, 4);
	ASSERT_EQ(__xa_alloc(&xa, &id, fake_ptr(9), XA_LIMIT(3, 5), GFP_KERNEL), 0);
	EXPECT_EQ(id, 4u);
	xarray plain;
	xa_init(&plain);
	EXPECT_EQ(__xa_alloc(&plain, &id, fake_ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	spin_unlock(&xa.lock);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, AllocFromOneNeverHandsOutZero)
{
	xarray xa;
	xa_init_flags(&xa, xa_flag::alloc1);
	spin_lock(&xa.lock);
	u32 id;
	ASSERT_EQ(__xa_alloc(&xa, &id, fake_ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	ASSERT_EQ(__xa_alloc(&xa, &id, fake_ptr(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2u);
	__xa_erase(&xa, 1);
	__xa_erase(&xa, 2);
	EXPECT_TRUE(xa_empty(&xa));
	ASSERT_EQ(__xa_alloc(&xa, &id, fake_ptr(3), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	spin_unlock(&xa.lock);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, CyclicAllocationWraps)
{
	xarray xa;
	xa_init_flags(&xa, xa_flag::alloc);
	spin_lock(&xa.lock);
	u32 id, next = 0xfffffffe;
	EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, fake_ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffffeu);
	EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, fake_ptr(2), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(xa.flags & xa_flag::cyclic_wrapped);
	EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, fake_ptr(3), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(xa.flags & xa_flag::cyclic_wrapped);
	EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, fake_ptr(4), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	// Nothing free at or after next: wrap to min.
	next = 0xffffffff;
	EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, fake_ptr(5), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 2u);
	spin_unlock(&xa.lock);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, PauseAtTheLastIndexIsBounds)
{
	xarray xa;
	xa_init(&xa);
	ASSERT_EQ(xa_store(&xa, ~0UL, fake_ptr(1), GFP_KERNEL), nullptr);
	XA_STATE(xas, &xa, ~0UL);
	{
		RcuReadGuard rcu;
		EXPECT_EQ(xas_load(&xas), fake_ptr(1));
		xas_pause(&xas);
	}
	EXPECT_EQ(xas.node, XAS_BOUNDS);
	unsigned long index = ~0UL;
	EXPECT_EQ(xa_find_after(&xa, &index, ~0UL, XA_PRESENT), nullptr);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, CmpxchgStoresOnlyOverTheExpectedEntry)
{
	xarray xa;
	xa_init(&xa);
	XaLockGuard lock(&xa);
	EXPECT_EQ(__xa_cmpxchg(&xa, 7, nullptr, fake_ptr(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(__xa_cmpxchg(&xa, 7, nullptr, fake_ptr(2), GFP_KERNEL), fake_ptr(1));
	EXPECT_EQ(__xa_cmpxchg(&xa, 7, fake_ptr(1), fake_ptr(3), GFP_KERNEL), fake_ptr(1));
	EXPECT_EQ(__xa_erase(&xa, 7), fake_ptr(3));
}

TEST_F(XArrayTest, AllocationFailureLeavesTheArrayUnchanged)
{
	xarray xa;
	xa_init(&xa);
	ASSERT_EQ(xa_store(&xa, 1, fake_ptr(1), GFP_KERNEL), nullptr);
	tarvo_host::fail_allocations(1, true);
	void* result = xa_store(&xa, 1UL << 30, fake_ptr(2), GFP_NOWAIT);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(xa_err(result), -ENOMEM);
	EXPECT_EQ(check_xarray(&xa), (std::map<unsigned long, void*>{{1, fake_ptr(1)}}));

	// With sleeping flags the retry allocates with the lock dropped.
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(xa_store(&xa, 1UL << 30, fake_ptr(2), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, 1UL << 30), fake_ptr(2));
	xa_destroy(&xa);
}

TEST_F(XArrayTest, StepperWalksBothWays)
{
	xarray xa;
	xa_init(&xa);
	for (unsigned long i = 60; i < 200; i += 3) {
		ASSERT_EQ(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL), nullptr);
	}
	XA_STATE(xas, &xa, 59);
	RcuReadGuard rcu;
	EXPECT_EQ(xas_load(&xas), nullptr);
	for (unsigned long i = 60; i < 300; i++) {
		void* entry = xas_next(&xas);
		EXPECT_EQ(xas.index, i);
		EXPECT_EQ(entry, (i < 200 && i % 3 == 0) ? xa_mk_value(i) : nullptr) << i;
	}
	for (unsigned long i = 298; i >= 40; i--) {
		void* entry = xas_prev(&xas);
		EXPECT_EQ(xas.index, i);
		EXPECT_EQ(entry, (i >= 60 && i < 200 && i % 3 == 0) ? xa_mk_value(i) : nullptr) << i;
	}
	xa_destroy(&xa);
}

TEST_F(XArrayTest, DeleteNodeRemovesASubtree)
{
	xarray xa;
	xa_init(&xa);
	for (unsigned long i = 0; i < 3 * 64; i++) {
		ASSERT_EQ(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL), nullptr);
	}
	xa_node* top = xa_to_node(xa.head);
	xa_node* middle = xa_to_node(top->slots[1]);
	{
		XaLockGuard lock(&xa);
		xa_delete_node(middle, nullptr);
	}
	auto seen = check_xarray(&xa);
	EXPECT_EQ(seen.size(), 128u);
	EXPECT_EQ(xa_load(&xa, 70), nullptr);
	EXPECT_EQ(xa_load(&xa, 130), xa_mk_value(130));
	xa_destroy(&xa);
}

// ---- Differential runs --------------------------------------------------------

struct Model {
	std::map<unsigned long, void*> entries;
	std::map<unsigned long, unsigned int> marks; // bit m: mark m

	bool marked(unsigned long index, xa_mark_t m) const
	{
		auto it = marks.find(index);
		return it != marks.end() && ((it->second >> m) & 1);
	}
};

void* random_entry(std::mt19937_64& rng)
{
	uint64_t k = rng() % 100000;
	return (rng() & 1) ? xa_mk_value(k) : fake_ptr(k + 1);
}

void compare_find(xarray* xa, const Model& model, std::mt19937_64& rng)
{
	unsigned long start = trees_test::random_index(rng);
	unsigned long max = (rng() & 1) ? ~0UL : start + rng() % 100000;
	if (max < start)
		max = ~0UL;
	xa_mark_t filter = rng() % 4;

	unsigned long expect_index = 0;
	void* expect = nullptr;
	for (auto it = model.entries.lower_bound(start); it != model.entries.end() && it->first <= max; ++it) {
		if (filter == XA_PRESENT || model.marked(it->first, filter)) {
			expect_index = it->first;
			expect = it->second;
			break;
		}
	}
	unsigned long index = start;
	void* got = xa_find(xa, &index, max, filter);
	ASSERT_EQ(got, expect) << "xa_find from " << start << " to " << max << " filter " << filter;
	if (expect) {
		ASSERT_EQ(index, expect_index);
	}

	// xa_extract over the same window.
	void* buf[8];
	unsigned int n = xa_extract(xa, buf, start, max, 8, filter);
	unsigned int i = 0;
	for (auto it = model.entries.lower_bound(start); it != model.entries.end() && it->first <= max && i < 8; ++it) {
		if (filter == XA_PRESENT || model.marked(it->first, filter)) {
			ASSERT_LT(i, n);
			ASSERT_EQ(buf[i], it->second);
			i++;
		}
	}
	ASSERT_EQ(n, i);
}

TEST_F(XArrayTest, RandomisedAgainstMapWithMarks)
{
	for (uint64_t seed = 1; seed <= 12; seed++) {
		std::mt19937_64 rng(seed);
		xarray xa;
		xa_init(&xa);
		Model model;

		for (int step = 0; step < 4000; step++) {
			unsigned int op = rng() % 10;
			unsigned long index = model.entries.empty() || rng() % 3 ? trees_test::random_index(rng)
										  : std::next(model.entries.begin(), rng() % model.entries.size())->first;
			auto it = model.entries.find(index);
			void* old = it == model.entries.end() ? nullptr : it->second;
			if (op < 4) {
				void* entry = random_entry(rng);
				ASSERT_EQ(xa_store(&xa, index, entry, GFP_KERNEL), old);
				model.entries[index] = entry;
			} else if (op < 6) {
				ASSERT_EQ(xa_erase(&xa, index), old);
				model.entries.erase(index);
				model.marks.erase(index);
			} else if (op < 8) {
				xa_mark_t m = rng() % XA_MAX_MARKS;
				if (rng() & 1) {
					xa_set_mark(&xa, index, m);
					if (old)
						model.marks[index] |= 1U << m;
				} else {
					xa_clear_mark(&xa, index, m);
					if (old)
						model.marks[index] &= ~(1U << m);
				}
			} else {
				ASSERT_EQ(xa_load(&xa, index), old);
				for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
					ASSERT_EQ(xa_get_mark(&xa, index, m), model.marked(index, m));
				}
				compare_find(&xa, model, rng);
			}
			if (step % 500 == 0 || HasFailure()) {
				ASSERT_EQ(check_xarray(&xa), model.entries) << "seed " << seed << " step " << step;
				if (HasFailure())
					return;
			}
		}
		ASSERT_EQ(check_xarray(&xa), model.entries);

		// A full walk with xa_find_after visits every entry in order.
		unsigned long index = 0;
		auto expect = model.entries.begin();
		for (void* entry = xa_find(&xa, &index, ~0UL, XA_PRESENT); entry;
		     entry = xa_find_after(&xa, &index, ~0UL, XA_PRESENT), ++expect) {
			ASSERT_NE(expect, model.entries.end());
			ASSERT_EQ(index, expect->first);
			ASSERT_EQ(entry, expect->second);
		}
		ASSERT_EQ(expect, model.entries.end());

		for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
			bool any = false;
			for (auto& [i, bits] : model.marks)
				any |= (bits >> m) & 1;
			ASSERT_EQ(xa_marked(&xa, m), any);
		}
		xa_destroy(&xa);
		ASSERT_TRUE(xa_empty(&xa));
	}
}

TEST_F(XArrayTest, RandomisedAllocationAgainstSet)
{
	for (uint64_t seed = 1; seed <= 6; seed++) {
		std::mt19937_64 rng(seed);
		xarray xa;
		xa_init_flags(&xa, (seed & 1) ? xa_flag::alloc : xa_flag::alloc1);
		u32 first = (seed & 1) ? 0 : 1;
		std::set<u32> used;

		spin_lock(&xa.lock);
		for (int step = 0; step < 5000; step++) {
			if (rng() % 3 == 0 && !used.empty()) {
				u32 victim = *std::next(used.begin(), rng() % used.size());
				void* gone = __xa_erase(&xa, victim);
				if (gone != fake_ptr(victim + 1))
					spin_unlock(&xa.lock);
				ASSERT_EQ(gone, fake_ptr(victim + 1));
				used.erase(victim);
				continue;
			}
			u32 min = rng() % 3 ? 0 : rng() % 3000;
			u32 max = rng() % 4 ? 0xffffffffu : min + rng() % 70;
			u32 expect = std::max(min, first);
			while (used.count(expect) && expect < max)
				expect++;
			bool full = used.count(expect) || expect > max;
			u32 id = 0xdead;
			int ret = __xa_alloc(&xa, &id, fake_ptr(expect + 1), XA_LIMIT(min, max), GFP_KERNEL);
			if (full) {
				if (ret != -EBUSY)
					spin_unlock(&xa.lock);
				ASSERT_EQ(ret, -EBUSY);
			} else {
				if (ret != 0 || id != expect)
					spin_unlock(&xa.lock);
				ASSERT_EQ(ret, 0);
				ASSERT_EQ(id, expect);
				used.insert(id);
			}
		}
		std::map<unsigned long, void*> expect;
		for (u32 id : used)
			expect[id] = fake_ptr(id + 1);
		spin_unlock(&xa.lock);
		ASSERT_EQ(check_xarray(&xa), expect);
		xa_destroy(&xa);
	}
}

// ---- Concurrency ----------------------------------------------------------------

// Readers under RCU see, for every index, either the old or the new value
// (each value names its index), never a torn or foreign one.
TEST_F(XArrayTest, RcuReadersSeeOldOrNewEntries)
{
	xarray xa;
	xa_init(&xa);
	constexpr unsigned long span = 3000;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0};

	auto reader = [&](unsigned int cpu) {
		tarvo_host::set_current_cpu(cpu);
		std::mt19937_64 rng(cpu);
		while (!stop.load(std::memory_order_relaxed)) {
			unsigned long index = rng() % span * 97;
			void* entry = xa_load(&xa, index);
			if (entry && (!xa_is_value(entry) || xa_to_value(entry) / 1024 != index))
				bad++;
			unsigned long at = index;
			entry = xa_find(&xa, &at, ~0UL, XA_PRESENT);
			if (entry && (at < index || xa_to_value(entry) / 1024 != at))
				bad++;
		}
	};
	std::vector<std::thread> readers;
	for (unsigned int cpu = 1; cpu <= 3; cpu++)
		readers.emplace_back(reader, cpu);

	std::mt19937_64 rng(99);
	for (int step = 0; step < 60000; step++) {
		unsigned long index = rng() % span * 97;
		if (rng() % 3 == 0)
			xa_erase(&xa, index);
		else
			(void)xa_store(&xa, index, xa_mk_value(index * 1024 + step % 1024), GFP_KERNEL);
		if (step % 4096 == 0)
			tarvo_host::rcu_drain();
	}
	stop = true;
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	check_xarray(&xa);
	xa_destroy(&xa);
}

} // namespace
