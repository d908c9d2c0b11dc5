// Maple tree: an invariant checker, edge cases, randomised stores against an
// interval map (normal, RCU and allocation trees), preallocation counts,
// free-range search, duplication, bulk loading and RCU readers.
#include "tree_test_support.h"

#include <tarvo/kmem_cache.h>
#include <tarvo/maple_tree.h>

#include "maple_tree_internal.h"

using namespace tarvo;
using trees_test::fake_ptr;

// A dead node's RCU head lives inside the node (after its dead marker), so
// queueing it writes words that a reader still inside may be loading; the
// reader throws away whatever it read once it sees the marker. The host
// call_rcu stores the callback with a plain write, which ThreadSanitizer
// reports against those (atomic) loads. Only that write is excused here.
extern "C" const char* __tsan_default_suppressions()
{
	return "race:tarvo::ma_free_rcu\nrace:tarvo::mt_destroy_enode\n";
}

namespace {

class MapleTreeTest : public trees_test::TreeTest {};

constexpr unsigned long MAX = ~0UL;

// ---- Reference model: non-NULL ranges keyed by their first index ----------------

struct Range {
	unsigned long last;
	void* entry;
};
using Model = std::map<unsigned long, Range>;

void model_store(Model& m, unsigned long first, unsigned long last, void* entry)
{
	auto it = m.upper_bound(first);
	if (it != m.begin()) {
		auto prev = std::prev(it);
		if (prev->second.last >= first) {
			Range r = prev->second;
			if (prev->first < first)
				prev->second.last = first - 1;
			else
				m.erase(prev);
			if (r.last > last)
				m[last + 1] = Range{r.last, r.entry};
		}
	}
	it = m.lower_bound(first);
	while (it != m.end() && it->first <= last) {
		Range r = it->second;
		unsigned long start = it->first;
		it = m.erase(it);
		if (r.last > last) {
			m[last + 1] = Range{r.last, r.entry};
			break;
		}
		(void)start;
	}
	if (entry)
		m[first] = Range{last, entry};
}

void* model_load(const Model& m, unsigned long index)
{
	auto it = m.upper_bound(index);
	if (it == m.begin())
		return nullptr;
	--it;
	return it->second.last >= index ? it->second.entry : nullptr;
}

// ---- Invariant checker --------------------------------------------------------------

struct Checker {
	maple_tree* mt;
	unsigned int height;
	Model seen;
	void* prev_entry = reinterpret_cast<void*>(1); // entry of the previous range in index order
	unsigned long next_min = 0;

	// Returns the largest NULL run in the subtree.
	unsigned long node(void* enode, unsigned long min, unsigned long max, unsigned int depth, bool rightmost)
	{
		maple_node* n = mte_to_node(enode);
		maple_type type = mte_node_type(enode);
		EXPECT_FALSE(ma_dead_node(n)) << "dead node in the tree";
		unsigned long* pivots = ma_pivots(n, type);
		void** slots = ma_slots(n, type);
		unsigned long* gaps = ma_gaps(n, type);
		unsigned char end = ma_data_end(n, type, max);
		EXPECT_LT(end, mt_slots[type]);
		if (type == node_gap_range || end < mt_slots[type] - 1) {
			EXPECT_EQ(ma_meta_end(n, type), end) << "metadata end";
		}
		unsigned long best = 0;
		unsigned long first = min;
		for (unsigned int i = 0; i <= end; i++) {
			unsigned long last = i < end ? pivots[i] : max;
			EXPECT_LE(first, last) << "pivots out of order";
			if (i < end) {
				EXPECT_LT(pivots[i], max);
			}
			void* slot = slots[i];
			if (ma_is_leaf(type)) {
				EXPECT_EQ(depth, height) << "leaf at the wrong depth";
				EXPECT_EQ(first, next_min) << "hole between ranges";
				if (!slot) {
					EXPECT_NE(prev_entry, nullptr) << "adjacent NULL ranges at " << first;
					unsigned long len = last - first == MAX ? MAX : last - first + 1;
					best = std::max(best, len);
				} else {
					seen[first] = Range{last, slot};
				}
				prev_entry = slot;
				next_min = last + 1;
			} else {
				EXPECT_NE(slot, nullptr) << "empty child slot";
				maple_node* child = mte_to_node(slot);
				EXPECT_EQ(child->parent & ~0xffUL, reinterpret_cast<unsigned long>(n)) << "parent link";
				EXPECT_EQ((child->parent >> 3) & 0x1f, i) << "parent slot";
				EXPECT_EQ(child->parent & 7, 6u);
				unsigned long g = node(slot, first, last, depth + 1, rightmost && i == end);
				if (gaps) {
					EXPECT_EQ(gaps[i], g) << "gap of child " << i << " at " << first;
				}
				best = std::max(best, g);
			}
			first = last + 1;
		}
		if (ma_is_leaf(type) && !rightmost) {
			EXPECT_NE(slots[end], nullptr) << "non-rightmost leaf ends with NULL";
		}
		if (gaps) {
			unsigned char at = ma_meta_gap(n, type);
			EXPECT_EQ(gaps[at], best);
			for (unsigned int i = at + 1; i <= end; i++) {
				EXPECT_LT(gaps[i], best) << "ties go to the highest offset";
			}
		}
		return best;
	}

	Model run()
	{
		void* root = mt->root;
		height = mt_height(mt);
		if (!mt_is_root_node(root)) {
			EXPECT_EQ(height, 0u);
			if (root)
				seen[0] = Range{0, root};
			return seen;
		}
		maple_node* top = mte_to_node(mt_root_to_enode(root));
		EXPECT_EQ(top->parent, reinterpret_cast<unsigned long>(mt) | 1);
		node(mt_root_to_enode(root), 0, MAX, 1, true);
		EXPECT_EQ(next_min, 0u) << "ranges do not reach the top";
		return seen;
	}
};

Model check_tree(maple_tree* mt)
{
	Checker c{mt, 0, {}};
	return c.run();
}

// Compares the tree's ranges with the model's, naming the first difference.
bool same(const Model& tree, const Model& model)
{
	auto it = tree.begin();
	auto im = model.begin();
	for (; it != tree.end() && im != model.end(); ++it, ++im) {
		if (it->first != im->first || it->second.last != im->second.last || it->second.entry != im->second.entry) {
			ADD_FAILURE() << "tree [" << it->first << ", " << it->second.last << "] " << it->second.entry
				      << " vs model [" << im->first << ", " << im->second.last << "] " << im->second.entry;
			return false;
		}
	}
	if (it != tree.end() || im != model.end()) {
		ADD_FAILURE() << "tree has " << tree.size() << " ranges, model " << model.size();
		return false;
	}
	return true;
}

// ---- Edge cases ------------------------------------------------------------------

TEST_F(MapleTreeTest, RootForms)
{
	maple_tree mt;
	mt_init(&mt);
	EXPECT_EQ(mt.root, nullptr);
	EXPECT_EQ(mt_height(&mt), 0u);
	ASSERT_EQ(mtree_store(&mt, 0, fake_ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt.root, fake_ptr(1)) << "a single entry at 0 is the root itself";
	EXPECT_EQ(mt_height(&mt), 0u);

	MA_STATE(mas, &mt, 5, 5);
	{
		RcuReadGuard rcu;
		EXPECT_EQ(mas_walk(&mas), nullptr);
		EXPECT_EQ(mas.index, 1u);
		EXPECT_EQ(mas.last, MAX);
		EXPECT_EQ(mas.status, maple_status::none);
		mas_set(&mas, 0);
		EXPECT_EQ(mas_walk(&mas), fake_ptr(1));
		EXPECT_EQ(mas.last, 0u);
	}
	mtree_destroy(&mt);

	// An internal-looking value at index 0 forces a leaf.
	ASSERT_EQ(mtree_store(&mt, 0, xa_mk_internal(3000), GFP_KERNEL), 0);
	EXPECT_TRUE(mt_is_root_node(mt.root));
	EXPECT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(mtree_load(&mt, 0), xa_mk_internal(3000));
	mtree_destroy(&mt);

	MA_STATE(empty, &mt, 0, 0);
	RcuReadGuard rcu;
	EXPECT_EQ(mas_walk(&empty), nullptr);
	EXPECT_EQ(empty.index, 0u);
	EXPECT_EQ(empty.last, MAX);
}

TEST_F(MapleTreeTest, ReservedEntriesAndBadRanges)
{
	maple_tree mt;
	mt_init(&mt);
	EXPECT_EQ(mtree_store(&mt, 3, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(new_warnings(), 1);
	EXPECT_EQ(mtree_insert_range(&mt, 5, 3, fake_ptr(1), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_store_range(&mt, 5, 3, fake_ptr(1), GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(mt_empty(&mt));
}

TEST_F(MapleTreeTest, FullLeafSplitsInHalf)
{
	maple_tree mt;
	mt_init(&mt);
	// 16 ranges fill the root leaf exactly: [0..9], [10..19], ... with the
	// last ending at the top.
	for (unsigned long i = 0; i < 15; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, fake_ptr(i + 1), GFP_KERNEL), 0);
	}
	ASSERT_EQ(mtree_store_range(&mt, 150, MAX, fake_ptr(16), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(&mt), 1u);
	maple_node* leaf = mte_to_node(mt_root_to_enode(mt.root));
	EXPECT_EQ(ma_data_end(leaf, node_leaf, MAX), 15) << "a full leaf carries no metadata";

	// A 17th range: the leaf splits into two under a new root.
	ASSERT_EQ(mtree_store_range(&mt, 3, 4, fake_ptr(99), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 2u);
	Model m = check_tree(&mt);
	EXPECT_EQ(m.size(), 18u);
	EXPECT_EQ(mtree_load(&mt, 4), fake_ptr(99));
	EXPECT_EQ(mtree_load(&mt, 5), fake_ptr(1));
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, FifteenSlotLeafRecordsItsEnd)
{
	maple_tree mt;
	mt_init(&mt);
	for (unsigned long i = 0; i < 14; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, fake_ptr(i + 1), GFP_KERNEL), 0);
	}
	ASSERT_EQ(mtree_store_range(&mt, 140, MAX, fake_ptr(15), GFP_KERNEL), 0);
	maple_node* leaf = mte_to_node(mt_root_to_enode(mt.root));
	EXPECT_EQ(ma_pivots(leaf, node_leaf)[14], MAX);
	EXPECT_EQ(ma_data_end(leaf, node_leaf, MAX), 14);
	mtree_destroy(&mt);
}

// Finders on a tree whose root is the single entry for index 0.
TEST_F(MapleTreeTest, SingleRootEntryFinders)
{
	maple_tree mt;
	mt_init(&mt);
	ASSERT_EQ(mtree_store(&mt, 0, fake_ptr(1), GFP_KERNEL), 0);
	RcuReadGuard rcu;
	MA_STATE(mas, &mt, 0, 0);
	EXPECT_EQ(mas_find(&mas, MAX), fake_ptr(1)) << "the position itself counts";
	EXPECT_EQ(mas_find(&mas, MAX), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, MAX);
	EXPECT_EQ(mas.status, maple_status::none);

	mas_set(&mas, 7);
	EXPECT_EQ(mas_find_rev(&mas, 0), fake_ptr(1)) << "backward from above 0 finds index 0";
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, 0u);
	mas_set(&mas, 7);
	EXPECT_EQ(mas_prev(&mas, 0), fake_ptr(1));
	EXPECT_EQ(mt_prev(&mt, 7, 0), fake_ptr(1));
	EXPECT_EQ(mt_next(&mt, 0, MAX), nullptr);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, NullStoresMergeAndEraseRemovesTheWholeRange)
{
	maple_tree mt;
	mt_init(&mt);
	ASSERT_EQ(mtree_store_range(&mt, 10, 19, fake_ptr(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 20, 29, fake_ptr(2), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, 39, fake_ptr(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_erase(&mt, 25), fake_ptr(2));
	EXPECT_EQ(mtree_load(&mt, 20), nullptr);
	EXPECT_EQ(mtree_load(&mt, 29), nullptr);
	EXPECT_EQ(mtree_erase(&mt, 25), nullptr) << "erasing an empty index changes nothing";
	MA_STATE(mas, &mt, 10, 19);
	spin_lock(&mt.lock);
	EXPECT_EQ(mas_store(&mas, nullptr), fake_ptr(1));
	spin_unlock(&mt.lock);
	check_tree(&mt);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, ZeroEntryReadsAsNull)
{
	maple_tree mt;
	mt_init(&mt);
	ASSERT_EQ(mtree_store_range(&mt, 100, 200, XA_ZERO_ENTRY, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 150), nullptr);
	unsigned long index = 0;
	EXPECT_EQ(mt_find(&mt, &index, MAX), nullptr) << "mt_find skips zero entries";
	MA_STATE(mas, &mt, 150, 150);
	RcuReadGuard rcu;
	EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY) << "the state operations return it as is";
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, MtFindWrapsAtTheTop)
{
	maple_tree mt;
	mt_init(&mt);
	ASSERT_EQ(mtree_store_range(&mt, 1000, MAX, fake_ptr(7), GFP_KERNEL), 0);
	unsigned long index = 5;
	EXPECT_EQ(mt_find(&mt, &index, 4), nullptr);
	EXPECT_EQ(index, 5u) << "index past max is left alone";
	EXPECT_EQ(mt_find(&mt, &index, MAX), fake_ptr(7));
	EXPECT_EQ(index, 0u);
	EXPECT_EQ(mt_find_after(&mt, &index, MAX), nullptr);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, NextOverflowAndPause)
{
	maple_tree mt;
	mt_init(&mt);
	for (unsigned long i = 1; i <= 100; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, fake_ptr(i), GFP_KERNEL), 0);
	}
	MA_STATE(mas, &mt, 10, 10);
	RcuReadGuard rcu;
	EXPECT_EQ(mas_walk(&mas), fake_ptr(1));
	EXPECT_EQ(mas_next(&mas, 14), nullptr);
	EXPECT_EQ(mas.status, maple_status::overflow);
	EXPECT_EQ(mas_next(&mas, MAX), fake_ptr(2)) << "a larger max continues from the same range";

	// Iterating with pauses never returns a range twice.
	mas_set(&mas, 0);
	unsigned long count = 0, last_index = 0;
	for (void* entry = mas_find(&mas, MAX); entry; entry = mas_find(&mas, MAX)) {
		EXPECT_EQ(entry, fake_ptr(mas.index / 10));
		EXPECT_GT(mas.index, last_index);
		last_index = mas.index;
		count++;
		mas_pause(&mas);
	}
	EXPECT_EQ(count, 100u);

	// Backwards.
	mas_set(&mas, MAX);
	count = 0;
	for (void* entry = mas_find_rev(&mas, 0); entry; entry = mas_prev(&mas, 0))
		count++;
	EXPECT_EQ(count, 100u);
	EXPECT_EQ(mt_next(&mt, 10, MAX), fake_ptr(2));
	EXPECT_EQ(mt_prev(&mt, 25, 0), fake_ptr(2));
	EXPECT_EQ(mt_prev(&mt, 20, 0), fake_ptr(1));
	mtree_destroy(&mt);
}

// ---- Randomised differential runs ---------------------------------------------------------

unsigned long random_point(std::mt19937_64& rng)
{
	switch (rng() % 5) {
	case 0:
		return rng() % 64;
	case 1:
		return rng() % 4000;
	case 2:
		return rng() % 100000;
	case 3:
		return MAX - rng() % 100;
	default:
		return rng();
	}
}

void random_run(uint64_t seed, u32 flags, int steps, bool rcu)
{
	std::mt19937_64 rng(seed);
	maple_tree mt;
	mt_init_flags(&mt, flags);
	if (rcu)
		mt_set_in_rcu(&mt);
	Model model;

	for (int step = 0; step < steps; step++) {
		unsigned long first = random_point(rng);
		unsigned long len = rng() % 4 == 0 ? rng() % 5000 : rng() % 20;
		unsigned long last = first + len < first ? MAX : first + len;
		unsigned int op = rng() % 10;
		if (op < 6) {
			void* entry = rng() % 8 == 0 ? nullptr : (rng() & 1 ? xa_mk_value(rng() % 10000) : fake_ptr(rng() % 10000 + 1));
			ASSERT_EQ(mtree_store_range(&mt, first, last, entry, GFP_KERNEL), 0);
			model_store(model, first, last, entry);
		} else if (op < 8) {
			void* expect = model_load(model, first);
			ASSERT_EQ(mtree_erase(&mt, first), expect);
			if (expect) {
				auto it = std::prev(model.upper_bound(first));
				model.erase(it);
			}
		} else if (op == 8) {
			ASSERT_EQ(mtree_load(&mt, first), model_load(model, first)) << "seed " << seed << " step " << step;
			unsigned long index = first;
			void* entry = mt_find(&mt, &index, MAX);
			auto it = model.upper_bound(first);
			if (it != model.begin() && std::prev(it)->second.last >= first)
				--it;
			if (it == model.end()) {
				ASSERT_EQ(entry, nullptr);
			} else {
				ASSERT_EQ(entry, it->second.entry);
				ASSERT_EQ(index, it->second.last + 1);
			}
		} else {
			int ret = mtree_insert_range(&mt, first, last, fake_ptr(step + 1), GFP_KERNEL);
			auto it = model.upper_bound(last);
			bool busy = it != model.begin() && std::prev(it)->second.last >= first;
			ASSERT_EQ(ret, busy ? -EEXIST : 0) << "insert [" << first << ", " << last << "]";
			if (!busy)
				model_store(model, first, last, fake_ptr(step + 1));
		}
		if (step % 200 == 0 || ::testing::Test::HasFailure()) {
			Model seen = check_tree(&mt);
			ASSERT_TRUE(same(seen, model)) << "seed " << seed << " step " << step;
			if (::testing::Test::HasFailure())
				return;
		}
	}
	ASSERT_TRUE(same(check_tree(&mt), model));

	// A full forward walk matches the model.
	MA_STATE(mas, &mt, 0, 0);
	auto expect = model.begin();
	{
		RcuReadGuard guard;
		for (void* entry = mas_find(&mas, MAX); entry; entry = mas_find(&mas, MAX), ++expect) {
			ASSERT_NE(expect, model.end());
			ASSERT_EQ(mas.index, expect->first);
			ASSERT_EQ(mas.last, expect->second.last);
			ASSERT_EQ(entry, expect->second.entry);
		}
	}
	ASSERT_EQ(expect, model.end());
	mtree_destroy(&mt);
	EXPECT_TRUE(mt_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(MapleTreeTest, RandomisedAgainstIntervalMap)
{
	for (uint64_t seed = 1; seed <= 8 && !HasFailure(); seed++)
		random_run(seed, 0, 3000, false);
}

TEST_F(MapleTreeTest, RandomisedInRcuMode)
{
	for (uint64_t seed = 20; seed <= 25 && !HasFailure(); seed++)
		random_run(seed, 0, 3000, true);
}

TEST_F(MapleTreeTest, RandomisedAllocationTree)
{
	for (uint64_t seed = 40; seed <= 45 && !HasFailure(); seed++)
		random_run(seed, mt_flag::gap_tracking, 3000, seed & 1);
}

TEST_F(MapleTreeTest, DenseSequentialStoresBuildADeepTree)
{
	maple_tree mt;
	mt_init_flags(&mt, mt_flag::gap_tracking);
	Model model;
	for (unsigned long i = 0; i < 20000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 3, i * 3 + 1, fake_ptr(i + 1), GFP_KERNEL), 0);
		model_store(model, i * 3, i * 3 + 1, fake_ptr(i + 1));
	}
	EXPECT_GE(mt_height(&mt), 4u);
	ASSERT_TRUE(same(check_tree(&mt), model));
	// Erase every other range from the middle out: merges and shrinking.
	for (unsigned long i = 0; i < 20000; i += 2) {
		ASSERT_EQ(mtree_erase(&mt, i * 3), fake_ptr(i + 1));
		model.erase(i * 3);
	}
	ASSERT_TRUE(same(check_tree(&mt), model));
	for (unsigned long i = 1; i < 20000; i += 2) {
		ASSERT_EQ(mtree_erase(&mt, i * 3 + 1), fake_ptr(i + 1));
	}
	EXPECT_TRUE(mt_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, SpanningStoreKeepsLeavesLevel)
{
	maple_tree mt;
	mt_init(&mt);
	Model model;
	for (unsigned long i = 0; i < 2000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, fake_ptr(i + 1), GFP_KERNEL), 0);
		model_store(model, i * 10, i * 10 + 5, fake_ptr(i + 1));
	}
	// Ranges reaching across leaves, then across whole subtrees.
	std::pair<unsigned long, unsigned long> spans[] = {{95, 205}, {1003, 4507}, {7, 16000}, {15999, 19990}};
	for (auto [first, last] : spans) {
		ASSERT_EQ(mtree_store_range(&mt, first, last, fake_ptr(first), GFP_KERNEL), 0);
		model_store(model, first, last, fake_ptr(first));
		ASSERT_TRUE(same(check_tree(&mt), model));
	}
	ASSERT_EQ(mtree_store_range(&mt, 3, 19999, nullptr, GFP_KERNEL), 0);
	model_store(model, 3, 19999, nullptr);
	ASSERT_TRUE(same(check_tree(&mt), model));
	// The whole index space: one leaf.
	ASSERT_EQ(mtree_store_range(&mt, 0, MAX, fake_ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(mtree_load(&mt, 12345), fake_ptr(1));
	// NULL over the one range left is an exact store: the leaf stays, empty.
	ASSERT_EQ(mtree_store_range(&mt, 0, MAX, nullptr, GFP_KERNEL), 0);
	unsigned long index = 0;
	EXPECT_EQ(mt_find(&mt, &index, MAX), nullptr);
	mtree_destroy(&mt);
}

// ---- Preallocation ----------------------------------------------------------------------

TEST_F(MapleTreeTest, PreallocationCounts)
{
	maple_tree mt;
	mt_init(&mt);
	for (unsigned long i = 0; i < 500; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, fake_ptr(i + 1), GFP_KERNEL), 0);
	}
	unsigned long h = mt_height(&mt);
	ASSERT_GE(h, 2u);

	struct Case {
		unsigned long first, last;
		void* entry;
		maple_store kind;
		unsigned long nodes;
	};
	Case cases[] = {
		{20, 25, fake_ptr(9), maple_store::store_exact, 0},
		{0, MAX, fake_ptr(9), maple_store::store_spanning, 3 * h + 1},
		{95, 2005, fake_ptr(9), maple_store::store_spanning, 3 * h + 1},
	};
	spin_lock(&mt.lock);
	for (const Case& c : cases) {
		MA_STATE(mas, &mt, c.first, c.last);
		ASSERT_EQ(mas_preallocate(&mas, c.entry, GFP_KERNEL), 0);
		EXPECT_EQ(mas.write_kind, c.kind) << c.first;
		EXPECT_EQ(mas_allocated(&mas), c.nodes) << c.first;
		EXPECT_TRUE(mas.flags & ma_flag::preallocated);
		mas_destroy(&mas);
		EXPECT_EQ(mas.alloc, nullptr);
	}
	// A store that needs a split, done with the reserve.
	MA_STATE(mas, &mt, 0, 0);
	for (unsigned long at = 1; at < 6; at++) {
		mas_set_range(&mas, at, at);
		ASSERT_EQ(mas_preallocate(&mas, fake_ptr(at), GFP_KERNEL), 0);
		if (mas.write_kind == maple_store::store_split) {
			EXPECT_EQ(mas_allocated(&mas), 2 * h + 1);
		}
		mas_store_prealloc(&mas, fake_ptr(at));
		EXPECT_EQ(mas.alloc, nullptr);
	}
	spin_unlock(&mt.lock);
	check_tree(&mt);
	mtree_destroy(&mt);
}

// Every store kind completes on exactly the reserve its classification
// asked for (a short reserve is fatal), in both modes.
TEST_F(MapleTreeTest, RandomisedPreallocatedStores)
{
	for (uint64_t seed = 60; seed <= 63; seed++) {
		std::mt19937_64 rng(seed);
		maple_tree mt;
		mt_init_flags(&mt, seed & 2 ? mt_flag::gap_tracking : 0);
		if (seed & 1)
			mt_set_in_rcu(&mt);
		Model model;
		std::map<maple_store, int> kinds;
		for (int step = 0; step < 3000; step++) {
			unsigned long first = random_point(rng);
			unsigned long len = rng() % 3 == 0 ? rng() % 3000 : rng() % 10;
			unsigned long last = first + len < first ? MAX : first + len;
			void* entry = rng() % 5 == 0 ? nullptr : fake_ptr(rng() % 1000 + 1);
			spin_lock(&mt.lock);
			MA_STATE(mas, &mt, first, last);
			ASSERT_EQ(mas_preallocate(&mas, entry, GFP_KERNEL), 0);
			kinds[mas.write_kind]++;
			mas_set_range(&mas, first, last);
			mas_store_prealloc(&mas, entry);
			spin_unlock(&mt.lock);
			model_store(model, first, last, entry);
			if (step % 500 == 0) {
				ASSERT_TRUE(same(check_tree(&mt), model));
			}
		}
		ASSERT_TRUE(same(check_tree(&mt), model));
		for (auto kind : {maple_store::store_exact, maple_store::store_spanning, maple_store::store_split,
				  maple_store::store_node, maple_store::store_rebalance})
			EXPECT_GT(kinds[kind], 0) << "kind " << static_cast<int>(kind) << " seed " << seed;
		mtree_destroy(&mt);
	}
}

// Range-by-range walks, both ways, cover the index space exactly as the
// model says (NULL ranges included).
TEST_F(MapleTreeTest, RangeWalksMatchTheModel)
{
	std::mt19937_64 rng(77);
	maple_tree mt;
	mt_init(&mt);
	Model model;
	for (int i = 0; i < 2000; i++) {
		unsigned long first = rng() % 100000, last = first + rng() % 50;
		void* entry = fake_ptr(rng() % 100 + 1);
		ASSERT_EQ(mtree_store_range(&mt, first, last, entry, GFP_KERNEL), 0);
		model_store(model, first, last, entry);
	}
	RcuReadGuard rcu;
	MA_STATE(mas, &mt, 0, 0);
	unsigned long next = 0;
	void* entry = mas_walk(&mas);
	for (;;) {
		ASSERT_EQ(mas.index, next);
		ASSERT_EQ(entry, model_load(model, mas.index));
		ASSERT_EQ(entry, model_load(model, mas.last));
		if (mas.last == MAX)
			break;
		if (!entry) {
			ASSERT_NE(model_load(model, mas.last + 1), nullptr) << "NULL ranges are merged";
		}
		next = mas.last + 1;
		entry = mas_next_range(&mas, MAX);
	}
	unsigned long prev = MAX;
	mas_set(&mas, MAX);
	entry = mas_walk(&mas);
	for (;;) {
		ASSERT_EQ(mas.last, prev);
		ASSERT_EQ(entry, model_load(model, mas.index));
		if (mas.index == 0)
			break;
		prev = mas.index - 1;
		entry = mas_prev_range(&mas, 0);
	}
	// mas_find_range from the middle stops on every range up to its max.
	mas_set(&mas, 50000);
	unsigned long count = 0;
	for (entry = mas_find_range(&mas, 60000); mas.status == maple_status::active && mas.index <= 60000;
	     entry = mas_find_range(&mas, 60000)) {
		ASSERT_EQ(entry, model_load(model, mas.index));
		count++;
		if (mas.last >= 60000)
			break;
	}
	EXPECT_GT(count, 10u);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, ReserveBlocks)
{
	maple_tree mt;
	mt_init(&mt);
	MA_STATE(mas, &mt, 0, 0);
	mas_node_count_gfp(&mas, 40, GFP_KERNEL);
	ASSERT_EQ(mas_allocated(&mas), 40u);
	EXPECT_NE(mas.alloc->entries[0], nullptr) << "two blocks";
	for (unsigned long left = 40; left > 0; left--) {
		maple_node* node = mas_pop_node(&mas);
		ASSERT_NE(node, nullptr);
		EXPECT_EQ(mas_allocated(&mas), left - 1);
		kmem_cache_free(maple_node_cache, node);
	}
	EXPECT_EQ(mas.alloc, nullptr);

	// A failed bulk allocation keeps what it got and records the rest.
	tarvo_host::fail_allocations(5);
	mas_node_count_gfp(&mas, 10, GFP_KERNEL);
	EXPECT_TRUE(mas_is_err(&mas));
	EXPECT_EQ(mas_allocated(&mas), 1u);
	EXPECT_EQ(mas_alloc_req(&mas), 9u);
	mas_destroy(&mas);
	EXPECT_EQ(mas.alloc, nullptr);
}

TEST_F(MapleTreeTest, ExpectedEntriesAndBulkLoad)
{
	maple_tree mt;
	mt_init(&mt);
	MA_STATE(mas, &mt, 0, 0);
	ASSERT_EQ(mas_expected_entries(&mas, 0), 0);
	EXPECT_EQ(mas_allocated(&mas), 5u);
	mas_destroy(&mas);

	for (unsigned long n : {17ul, 30ul, 60ul, 100ul, 300ul, 1000ul}) {
		SCOPED_TRACE(n);
		mt_init(&mt);
		Model model;
		spin_lock(&mt.lock);
		MA_STATE(bulk, &mt, 0, 0);
		ASSERT_EQ(mas_expected_entries(&bulk, n), 0);
		for (unsigned long i = 0; i < n; i++) {
			mas_set_range(&bulk, i * 4, i * 4 + 2);
			mas_store(&bulk, fake_ptr(i + 1));
			ASSERT_FALSE(mas_is_err(&bulk));
			model_store(model, i * 4, i * 4 + 2, fake_ptr(i + 1));
		}
		mas_destroy(&bulk);
		spin_unlock(&mt.lock);
		ASSERT_TRUE(same(check_tree(&mt), model)) << n;
		if (mt_height(&mt) > 1) {
			// The last leaf is not left short.
			MA_STATE(probe, &mt, MAX, MAX);
			RcuReadGuard rcu;
			mas_walk(&probe);
			EXPECT_GE(probe.end + 1, 5) << n;
		}
		mtree_destroy(&mt);
	}
}

TEST_F(MapleTreeTest, AllocationFailureLeavesTheTreeUnchanged)
{
	maple_tree mt;
	mt_init(&mt);
	Model model;
	for (unsigned long i = 0; i < 300; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, fake_ptr(i + 1), GFP_KERNEL), 0);
		model_store(model, i * 10, i * 10 + 5, fake_ptr(i + 1));
	}
	tarvo_host::fail_allocations(1, true);
	EXPECT_EQ(mtree_store_range(&mt, 55, 2500, fake_ptr(7), GFP_KERNEL), -ENOMEM);
	tarvo_host::fail_allocations(0);
	ASSERT_TRUE(same(check_tree(&mt), model));
	// One failure, then the retry allocates with the lock dropped.
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(mtree_store_range(&mt, 55, 2500, fake_ptr(7), GFP_KERNEL), 0);
	model_store(model, 55, 2500, fake_ptr(7));
	ASSERT_TRUE(same(check_tree(&mt), model));
	mtree_destroy(&mt);
}

// ---- Free ranges ---------------------------------------------------------------------------

TEST_F(MapleTreeTest, EmptyAreaAndAllocation)
{
	maple_tree mt;
	mt_init_flags(&mt, mt_flag::gap_tracking);
	unsigned long start;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, fake_ptr(1), 10, 5, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 5u);
	EXPECT_EQ(mtree_alloc_rrange(&mt, &start, fake_ptr(2), 10, 0, 99, GFP_KERNEL), 0);
	EXPECT_EQ(start, 90u);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, fake_ptr(3), 0, 0, 99, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, fake_ptr(3), 20, 0, 10, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, fake_ptr(3), 80, 0, 99, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(mtree_insert(&mt, 7, fake_ptr(4), GFP_KERNEL), -EEXIST);
	mtree_destroy(&mt);

	maple_tree plain;
	mt_init(&plain);
	EXPECT_EQ(mtree_alloc_range(&plain, &start, fake_ptr(1), 1, 0, 10, GFP_KERNEL), -EINVAL);

	// A single root entry keeps index 0.
	ASSERT_EQ(mtree_store(&mt, 0, fake_ptr(1), GFP_KERNEL), 0);
	mt.flags |= mt_flag::gap_tracking;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, fake_ptr(2), 1, 0, 10, GFP_KERNEL), 0);
	EXPECT_EQ(start, 1u);
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, RandomisedAllocationAgainstModel)
{
	std::mt19937_64 rng(7);
	maple_tree mt;
	mt_init_flags(&mt, mt_flag::gap_tracking);
	Model model;
	for (int step = 0; step < 3000; step++) {
		if (rng() % 4 == 0 && !model.empty()) {
			auto it = std::next(model.begin(), rng() % model.size());
			ASSERT_EQ(mtree_erase(&mt, it->first), it->second.entry);
			model.erase(it);
			continue;
		}
		unsigned long size = 1 + rng() % 300;
		unsigned long min = rng() % 50000, max = min + rng() % 200000;
		bool rev = rng() & 1;
		// Expected: the lowest (highest) fit from the model's holes.
		long expect = -1;
		unsigned long cursor = min;
		std::vector<std::pair<unsigned long, unsigned long>> holes;
		for (auto it = model.begin(); it != model.end(); ++it) {
			if (it->second.last < cursor)
				continue;
			if (it->first > max)
				break;
			if (it->first > cursor)
				holes.push_back({cursor, it->first - 1});
			cursor = it->second.last + 1;
		}
		if (cursor <= max)
			holes.push_back({cursor, max});
		if (!rev) {
			for (auto [lo, hi] : holes)
				if (hi - lo + 1 >= size) {
					expect = lo;
					break;
				}
		} else {
			for (auto h = holes.rbegin(); h != holes.rend(); ++h)
				if (h->second - h->first + 1 >= size) {
					expect = h->second - size + 1;
					break;
				}
		}
		unsigned long start = 0;
		int ret = rev ? mtree_alloc_rrange(&mt, &start, fake_ptr(step + 1), size, min, max, GFP_KERNEL)
			      : mtree_alloc_range(&mt, &start, fake_ptr(step + 1), size, min, max, GFP_KERNEL);
		if (max - min < size - 1) {
			ASSERT_EQ(ret, -EINVAL) << step;
		} else if (expect < 0) {
			ASSERT_EQ(ret, -EBUSY) << step;
		} else {
			ASSERT_EQ(ret, 0) << step;
			ASSERT_EQ(start, static_cast<unsigned long>(expect)) << "step " << step << (rev ? " rev" : "");
			model_store(model, start, start + size - 1, fake_ptr(step + 1));
		}
		if (step % 300 == 0) {
			ASSERT_TRUE(same(check_tree(&mt), model));
		}
	}
	ASSERT_TRUE(same(check_tree(&mt), model));
	mtree_destroy(&mt);
}

TEST_F(MapleTreeTest, CyclicAllocation)
{
	maple_tree mt;
	mt_init_flags(&mt, mt_flag::gap_tracking);
	unsigned long start, next = 3;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(1), 1, 3, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 3u);
	EXPECT_EQ(next, 4u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(2), 1, 3, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 1u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(3), 1, 3, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 2u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(4), 1, 3, &next, GFP_KERNEL), -EBUSY);
	mtree_destroy(&mt);

	next = MAX;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(1), 0, MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, MAX);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(2), 0, MAX, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 0u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, fake_ptr(3), 0, MAX, &next, GFP_KERNEL), 0);
	mtree_destroy(&mt);
}

// ---- Destruction and duplication -----------------------------------------------------------

TEST_F(MapleTreeTest, DestroyInRcuModeDefersFreeing)
{
	maple_tree mt;
	mt_init(&mt);
	for (unsigned long i = 0; i < 1000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 5, i * 5 + 2, fake_ptr(i + 1), GFP_KERNEL), 0);
	}
	mt_set_in_rcu(&mt);
	long live = tarvo_host::live_allocations();
	mtree_destroy(&mt);
	EXPECT_TRUE(mt_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
	EXPECT_EQ(tarvo_host::live_allocations(), live) << "nodes wait for a grace period";
	tarvo_host::rcu_drain();
	EXPECT_LT(tarvo_host::live_allocations(), live);
}

TEST_F(MapleTreeTest, Duplication)
{
	maple_tree mt, copy;
	mt_init_flags(&mt, mt_flag::gap_tracking);
	mt_init_flags(&copy, mt_flag::gap_tracking);
	ASSERT_EQ(mtree_store(&mt, 0, fake_ptr(5), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	EXPECT_EQ(copy.root, fake_ptr(5));
	EXPECT_EQ(copy.flags, mt.flags);
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -EINVAL) << "target not empty";
	mtree_destroy(&copy);
	mtree_destroy(&mt);

	Model model;
	for (unsigned long i = 0; i < 3000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 7, i * 7 + 3, fake_ptr(i + 1), GFP_KERNEL), 0);
		model_store(model, i * 7, i * 7 + 3, fake_ptr(i + 1));
	}
	maple_tree other;
	mt_init(&other);
	EXPECT_EQ(mtree_dup(&mt, &other, GFP_KERNEL), -EINVAL) << "attributes differ";

	ASSERT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&copy), mt_height(&mt));
	ASSERT_TRUE(same(check_tree(&copy), model));
	// The copy is independent.
	ASSERT_EQ(mtree_store_range(&copy, 0, 100, nullptr, GFP_KERNEL), 0);
	ASSERT_TRUE(same(check_tree(&mt), model));
	mtree_destroy(&copy);

	// Failure half-way frees the partial copy and leaves the target empty.
	for (unsigned long nth : {1ul, 2ul, 5ul, 30ul}) {
		long live = tarvo_host::live_allocations();
		tarvo_host::fail_allocations(nth);
		EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -ENOMEM);
		tarvo_host::fail_allocations(0);
		EXPECT_TRUE(mt_empty(&copy));
		EXPECT_EQ(tarvo_host::live_allocations(), live);
	}
	mtree_destroy(&mt);
}

// ---- Concurrency -----------------------------------------------------------------------------

// Each entry names its own range; RCU readers must only ever see an entry
// whose range holds the index they asked for.
TEST_F(MapleTreeTest, RcuReadersSeeWholeRanges)
{
	maple_tree mt;
	mt_init_flags(&mt, 0);
	mt_set_in_rcu(&mt);
	constexpr unsigned long span = 200000;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};

	auto encode = [](unsigned long first, unsigned long last) { return xa_mk_value(first << 20 | (last - first)); };
	auto reader = [&](unsigned int cpu) {
		tarvo_host::set_current_cpu(cpu);
		std::mt19937_64 rng(cpu);
		while (!stop.load(std::memory_order_relaxed)) {
			unsigned long index = rng() % span;
			void* entry = mtree_load(&mt, index);
			if (entry) {
				unsigned long v = xa_to_value(entry);
				unsigned long first = v >> 20, last = first + (v & 0xfffff);
				if (index < first || index > last)
					bad++;
			}
			unsigned long at = index;
			entry = mt_find(&mt, &at, MAX);
			if (entry) {
				// Later stores may have cut the range short, never widened it.
				unsigned long v = xa_to_value(entry);
				unsigned long first = v >> 20, last = first + (v & 0xfffff);
				unsigned long found_last = at - 1;
				if (found_last < index || found_last < first || found_last > last)
					bad++;
			}
			reads++;
		}
	};
	std::vector<std::thread> readers;
	for (unsigned int cpu = 1; cpu <= 3; cpu++)
		readers.emplace_back(reader, cpu);

	std::mt19937_64 rng(5);
	for (int step = 0; step < 30000; step++) {
		unsigned long first = rng() % span;
		unsigned long last = std::min(span, first + rng() % (rng() % 10 ? 30 : 3000));
		void* entry = rng() % 5 == 0 ? nullptr : encode(first, last);
		ASSERT_EQ(mtree_store_range(&mt, first, last, entry, GFP_KERNEL), 0);
		if (step % 2000 == 0)
			tarvo_host::rcu_drain();
	}
	stop = true;
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	check_tree(&mt);
	mtree_destroy(&mt);
}

} // namespace
