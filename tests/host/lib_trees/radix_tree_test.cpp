// Radix tree: edge cases, a randomised run against std::map with tags, chunk
// iteration, gang lookups and preloading.
#include "tree_test_support.h"

#include <tarvo/preempt.h>
#include <tarvo/radix-tree.h>


using namespace tarvo;
using trees_test::fake_ptr;

namespace {

class RadixTreeTest : public trees_test::TreeTest {};

// Walks the tree: counts, parent links, tag propagation; returns the items.
void check_radix_node(const radix_tree_node* node, unsigned long base, std::map<unsigned long, void*>& seen,
		      bool tags_below[RADIX_TREE_MAX_TAGS])
{
	unsigned int count = 0;
	for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++)
		tags_below[t] = false;
	for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		void* entry = node->slots[i];
		unsigned long index = base + (static_cast<unsigned long>(i) << node->shift);
		bool tagged[RADIX_TREE_MAX_TAGS];
		for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
			tagged[t] = (node->marks[t] >> i) & 1;
			tags_below[t] |= tagged[t];
		}
		if (!entry) {
			for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
				EXPECT_FALSE(tagged[t]) << "tag on empty slot " << index;
			}
			continue;
		}
		count++;
		if (radix_tree_is_internal_node(entry)) {
			const radix_tree_node* child = xa_to_node(entry);
			EXPECT_EQ(child->parent, node);
			EXPECT_EQ(child->offset, i);
			EXPECT_EQ(child->shift + RADIX_TREE_MAP_SHIFT, node->shift);
			bool sub[RADIX_TREE_MAX_TAGS];
			check_radix_node(child, index, seen, sub);
			for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
				EXPECT_EQ(tagged[t], sub[t]) << "tag " << t << " above " << index;
			}
			continue;
		}
		EXPECT_EQ(node->shift, 0u);
		seen[index] = entry;
	}
	EXPECT_EQ(node->count, count);
	EXPECT_GT(count, 0u);
}

std::map<unsigned long, void*> check_radix(const radix_tree_root* root)
{
	std::map<unsigned long, void*> seen;
	void* head = root->head;
	if (!radix_tree_is_internal_node(head)) {
		if (head)
			seen[0] = head;
		return seen;
	}
	bool tags[RADIX_TREE_MAX_TAGS];
	check_radix_node(xa_to_node(head), 0, seen, tags);
	for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
		EXPECT_EQ(radix_tree_tagged(root, t), tags[t]) << "root tag " << t;
	}
	return seen;
}

void delete_all(radix_tree_root* root, const std::map<unsigned long, void*>& entries)
{
	for (auto& [index, item] : entries) {
		EXPECT_EQ(radix_tree_delete(root, index), item);
	}
	EXPECT_EQ(root->head, nullptr);
}

TEST_F(RadixTreeTest, InsertAtZeroThenOne)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	ASSERT_EQ(radix_tree_insert(&root, 0, fake_ptr(1)), 0);
	EXPECT_EQ(root.head, fake_ptr(1));
	ASSERT_EQ(radix_tree_insert(&root, 1, fake_ptr(2)), 0);
	ASSERT_TRUE(radix_tree_is_internal_node(root.head));
	EXPECT_EQ(xa_to_node(root.head)->count, 2);
	EXPECT_EQ(xa_to_node(root.head)->shift, 0);
	EXPECT_EQ(radix_tree_insert(&root, 1, fake_ptr(3)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 1), fake_ptr(2));
	delete_all(&root, {{0, fake_ptr(1)}, {1, fake_ptr(2)}});
}

TEST_F(RadixTreeTest, DeletingTheOnlyItemEmptiesTheRoot)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	ASSERT_EQ(radix_tree_insert(&root, 1UL << 40, fake_ptr(1)), 0);
	radix_tree_tag_set(&root, 1UL << 40, 1);
	EXPECT_EQ(radix_tree_delete_item(&root, 1UL << 40, fake_ptr(2)), nullptr) << "item must match";
	EXPECT_EQ(radix_tree_delete(&root, 1UL << 40), fake_ptr(1));
	EXPECT_EQ(root.head, nullptr);
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
}

TEST_F(RadixTreeTest, TagGetNeedsTheRootSummary)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	EXPECT_EQ(radix_tree_tag_get(&root, 5, 0), 0);
	ASSERT_EQ(radix_tree_insert(&root, 5, fake_ptr(5)), 0);
	EXPECT_EQ(radix_tree_tag_set(&root, 5, 2), fake_ptr(5));
	EXPECT_EQ(radix_tree_tag_get(&root, 5, 2), 1);
	EXPECT_EQ(radix_tree_tag_clear(&root, 5, 2), fake_ptr(5));
	EXPECT_EQ(radix_tree_tag_get(&root, 5, 2), 0);
	EXPECT_FALSE(radix_tree_tagged(&root, 2));
	void* results[4];
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0u);
	delete_all(&root, {{5, fake_ptr(5)}});
}

TEST_F(RadixTreeTest, PreloadFillsTheStock)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	// With the cache failing, each insert draws on the stock its preload
	// filled.
	for (unsigned long i = 0; i < 20; i++) {
		ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
		EXPECT_EQ(preempt_count(), 1) << "preload section holds the stock's lock";
		EXPECT_GE(per_cpu_ptr(radix_tree_preloads, 0)->held_count, RADIX_TREE_PRELOAD_SIZE);
		tarvo_host::fail_allocations(1, true);
		int ret = radix_tree_insert(&root, i << 30, fake_ptr(i + 1));
		tarvo_host::fail_allocations(0);
		radix_tree_preload_end();
		ASSERT_EQ(ret, 0);
	}
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_LT(per_cpu_ptr(radix_tree_preloads, 0)->held_count, RADIX_TREE_PRELOAD_SIZE);
	// Without a preload the same insert fails cleanly.
	tarvo_host::fail_allocations(1, true);
	radix_tree_cpu_dead(0);
	EXPECT_EQ(radix_tree_insert(&root, 1UL << 50, fake_ptr(99)), -ENOMEM);
	tarvo_host::fail_allocations(0);

	// Flags that cannot sleep: one warning, and the stock is still filled.
	long before = new_warnings();
	ASSERT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	radix_tree_preload_end();
	EXPECT_EQ(new_warnings() - before, 1);
	EXPECT_EQ(per_cpu_ptr(radix_tree_preloads, 0)->held_count, RADIX_TREE_PRELOAD_SIZE);

	std::map<unsigned long, void*> expect;
	for (unsigned long i = 0; i < 20; i++)
		expect[i << 30] = fake_ptr(i + 1);
	EXPECT_EQ(check_radix(&root), expect);
	delete_all(&root, expect);
	radix_tree_cpu_dead(0);
	EXPECT_EQ(per_cpu_ptr(radix_tree_preloads, 0)->held_count, 0u);
}

TEST_F(RadixTreeTest, RandomisedAgainstMapWithTags)
{
	for (uint64_t seed = 1; seed <= 10; seed++) {
		std::mt19937_64 rng(seed);
		radix_tree_root root;
		INIT_RADIX_TREE(&root, GFP_KERNEL);
		std::map<unsigned long, void*> model;
		std::map<unsigned long, unsigned int> tags;

		for (int step = 0; step < 3000; step++) {
			unsigned long index = model.empty() || rng() % 3 ? trees_test::random_index(rng)
								       : std::next(model.begin(), rng() % model.size())->first;
			bool present = model.count(index);
			switch (rng() % 7) {
			case 0:
			case 1: {
				void* item = (rng() & 1) ? xa_mk_value(rng() % 1000) : fake_ptr(rng() % 1000 + 1);
				ASSERT_EQ(radix_tree_insert(&root, index, item), present ? -EEXIST : 0);
				if (!present)
					model[index] = item;
				break;
			}
			case 2:
				ASSERT_EQ(radix_tree_delete(&root, index), present ? model[index] : nullptr);
				model.erase(index);
				tags.erase(index);
				break;
			case 3:
				if (present) {
					unsigned int t = rng() % 3;
					radix_tree_tag_set(&root, index, t);
					tags[index] |= 1U << t;
				}
				break;
			case 4: {
				unsigned int t = rng() % 3;
				radix_tree_tag_clear(&root, index, t);
				if (present)
					tags[index] &= ~(1U << t);
				break;
			}
			case 5: {
				ASSERT_EQ(radix_tree_lookup(&root, index), present ? model[index] : nullptr);
				for (unsigned int t = 0; t < 3; t++) {
					ASSERT_EQ(radix_tree_tag_get(&root, index, t), present && ((tags[index] >> t) & 1));
				}
				break;
			}
			default: {
				void* results[16];
				unsigned int n = radix_tree_gang_lookup(&root, results, index, 16);
				unsigned int i = 0;
				for (auto it = model.lower_bound(index); it != model.end() && i < 16; ++it, ++i) {
					ASSERT_EQ(results[i], it->second);
				}
				ASSERT_EQ(n, i);
				unsigned int t = rng() % 3;
				n = radix_tree_gang_lookup_tag(&root, results, index, 16, t);
				i = 0;
				for (auto it = model.lower_bound(index); it != model.end() && i < 16; ++it)
					if ((tags[it->first] >> t) & 1) {
						ASSERT_EQ(results[i++], it->second);
					}
				ASSERT_EQ(n, i);
			}
			}
			if (step % 300 == 0) {
				ASSERT_EQ(check_radix(&root), model);
				if (HasFailure())
					return;
			}
		}
		ASSERT_EQ(check_radix(&root), model);

		// Delete half through an iterator, then the rest by index.
		radix_tree_cursor iter;
		void** slot;
		radix_tree_for_each_slot(slot, &root, &iter, 0) {
			unsigned long index = iter.index;
			ASSERT_TRUE(model.count(index));
			ASSERT_EQ(*slot, model[index]);
			if (index % 2 == 0) {
				radix_tree_iter_delete(&root, &iter, slot);
				model.erase(index);
			}
		}
		ASSERT_EQ(check_radix(&root), model);
		delete_all(&root, model);
	}
}

TEST_F(RadixTreeTest, ContiguousIterationStopsAtAHole)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	std::map<unsigned long, void*> all;
	for (unsigned long i = 10; i < 20; i++)
		all[i] = fake_ptr(i);
	all[25] = fake_ptr(25);
	for (auto& [i, p] : all) {
		ASSERT_EQ(radix_tree_insert(&root, i, p), 0);
	}
	radix_tree_cursor iter;
	void** slot = radix_tree_iter_init(&iter, 10);
	unsigned long seen = 0;
	for (slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG); slot;
	     slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_CONTIG)) {
		EXPECT_EQ(*slot, fake_ptr(iter.index));
		seen++;
	}
	EXPECT_EQ(seen, 10u);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG), nullptr);
	delete_all(&root, all);
}

TEST_F(RadixTreeTest, ResumeAtTheLastIndexEnds)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	ASSERT_EQ(radix_tree_insert(&root, 3, fake_ptr(3)), 0);
	ASSERT_EQ(radix_tree_insert(&root, ~0UL, fake_ptr(4)), 0);
	radix_tree_cursor iter;
	void** slot;
	int visits = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		ASSERT_LT(++visits, 4);
		slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_EQ(visits, 2);
	delete_all(&root, {{3, fake_ptr(3)}, {~0UL, fake_ptr(4)}});
}

} // namespace
