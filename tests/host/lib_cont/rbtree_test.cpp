// Red-black trees: the rules hold after every operation of a random run,
// against std::multiset; walks, replacement and the augmented maximum.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "rb_check.h"

#include <tarvo/rbtree_augmented.h>

using namespace tarvo;

namespace {

struct Node {
	int key;
	int weight;     // per-node value of the augmented tree
	int subtree_max; // cached maximum of weight over the subtree
	rb_tree_node rb;
};

Node* node_of(const rb_tree_node* rb) { return rb_entry(const_cast<rb_tree_node*>(rb), Node, rb); }

bool less(const rb_tree_node* a, const rb_tree_node* b) { return node_of(a)->key < node_of(b)->key; }

struct MaxTraits {
	using Node = ::Node;
	using Value = int;
	static Node* of(rb_tree_node* rb) { return node_of(rb); }
	static int& cached(Node* n) { return n->subtree_max; }
	static int compute(const Node* n) { return n->weight; }
};
using Augment = rb_augment_max<MaxTraits>;

std::vector<int> in_order(const rb_tree_root* root)
{
	std::vector<int> out;
	for (rb_tree_node* n = rb_first(root); n; n = rb_next(n))
		out.push_back(node_of(n)->key);
	return out;
}

void insert_augmented(Node* n, rb_tree_root* root)
{
	rb_tree_node** link = &root->node;
	rb_tree_node* parent = nullptr;
	n->subtree_max = n->weight;
	while (*link) {
		parent = *link;
		Node* p = node_of(parent);
		if (p->subtree_max < n->weight)
			p->subtree_max = n->weight;
		link = n->key < p->key ? &parent->left : &parent->right;
	}
	rb_link_node(&n->rb, parent, link);
	rb_insert_augmented(&n->rb, root, &Augment::callbacks);
}

int check_max(const rb_tree_node* rb)
{
	if (!rb)
		return INT32_MIN;
	int m = std::max({node_of(rb)->weight, check_max(rb->left), check_max(rb->right)});
	EXPECT_EQ(node_of(rb)->subtree_max, m);
	return m;
}

} // namespace

TEST(RbTree, EmptyAndSingle)
{
	rb_tree_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	Node a{1, 0, 0, {}};
	rb_add(&a.rb, &root, less);
	EXPECT_EQ(root.node, &a.rb);
	EXPECT_TRUE(rb_is_black(&a.rb));
	rb_erase(&a.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

TEST(RbTree, ThreeInOrderRotates)
{
	rb_tree_root root = RB_ROOT;
	Node n[3] = {{1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}};
	for (auto& x : n)
		rb_add(&x.rb, &root, less);
	EXPECT_EQ(root.node, &n[1].rb);
	EXPECT_TRUE(rb_is_black(&n[1].rb));
	EXPECT_TRUE(rb_is_red(&n[0].rb));
	EXPECT_TRUE(rb_is_red(&n[2].rb));
	EXPECT_EQ(rb_next(&n[2].rb), nullptr);
	EXPECT_EQ(rb_prev(&n[0].rb), nullptr);
	Node detached{9, 0, 0, {}};
	RB_CLEAR_NODE(&detached.rb);
	EXPECT_EQ(rb_next(&detached.rb), nullptr);
	EXPECT_EQ(rb_prev(&detached.rb), nullptr);
}

TEST(RbTree, RandomRunKeepsRulesAndOrder)
{
	std::mt19937 rng(12345);
	rb_tree_root root = RB_ROOT;
	std::multiset<int> model;
	std::vector<std::unique_ptr<Node>> live;
	for (int step = 0; step < 3000; step++) {
		if (live.empty() || rng() % 3 != 0) {
			auto n = std::make_unique<Node>(Node{static_cast<int>(rng() % 500), 0, 0, {}});
			rb_add(&n->rb, &root, less);
			model.insert(n->key);
			live.push_back(std::move(n));
		} else {
			size_t i = rng() % live.size();
			rb_erase(&live[i]->rb, &root);
			model.erase(model.find(live[i]->key));
			live.erase(live.begin() + i);
		}
		int prev = INT32_MIN;
		size_t count = 0;
		rb_check_tree(&root, [&](const rb_tree_node* n) {
			EXPECT_LE(prev, node_of(n)->key);
			prev = node_of(n)->key;
			count++;
		});
		ASSERT_EQ(count, model.size()) << "step " << step;
		if (HasFailure())
			FAIL() << "step " << step;
	}
	EXPECT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()));
	std::vector<int> back;
	for (rb_tree_node* n = rb_last(&root); n; n = rb_prev(n))
		back.push_back(node_of(n)->key);
	EXPECT_EQ(back, std::vector<int>(model.rbegin(), model.rend()));
}

TEST(RbTree, PostorderVisitsChildrenFirstAndAllowsFreeing)
{
	rb_tree_root root = RB_ROOT;
	for (int i = 0; i < 100; i++) {
		Node* n = new Node{i * 7 % 101, 0, 0, {}};
		rb_add(&n->rb, &root, less);
	}
	rb_tree_node* top = root.node;
	std::set<const rb_tree_node*> visited;
	Node *pos, *n;
	const rb_tree_node* last = nullptr;
	rbtree_postorder_for_each_entry_safe(pos, n, &root, rb) {
		if (pos->rb.left) {
			EXPECT_TRUE(visited.count(pos->rb.left));
		}
		if (pos->rb.right) {
			EXPECT_TRUE(visited.count(pos->rb.right));
		}
		visited.insert(&pos->rb);
		last = &pos->rb;
		delete pos; // the walk already read what it needs
	}
	EXPECT_EQ(visited.size(), 100u);
	EXPECT_EQ(last, top);
}

TEST(RbTree, ReplaceKeepsShape)
{
	for (bool rcu : {false, true}) {
		rb_tree_root root = RB_ROOT;
		Node n[7];
		for (int i = 0; i < 7; i++) {
			n[i] = Node{i, 0, 0, {}};
			rb_add(&n[i].rb, &root, less);
		}
		Node repl{3, 0, 0, {}};
		if (rcu)
			rb_replace_node_rcu(&n[3].rb, &repl.rb, &root);
		else
			rb_replace_node(&n[3].rb, &repl.rb, &root);
		rb_check_tree(&root);
		std::vector<const Node*> seen;
		for (rb_tree_node* x = rb_first(&root); x; x = rb_next(x))
			seen.push_back(node_of(x));
		ASSERT_EQ(seen.size(), 7u);
		EXPECT_EQ(seen[3], &repl);
	}
}

TEST(RbTree, CachedLeftmostFollowsInsertAndErase)
{
	rb_tree_root_cached root = RB_ROOT_CACHED;
	Node n[5] = {{5, 0, 0, {}}, {3, 0, 0, {}}, {8, 0, 0, {}}, {1, 0, 0, {}}, {4, 0, 0, {}}};
	for (auto& x : n)
		rb_add_cached(&x.rb, &root, less);
	EXPECT_EQ(rb_first_cached(&root), &n[3].rb);
	EXPECT_EQ(rb_erase_cached(&n[3].rb, &root), &n[1].rb);
	EXPECT_EQ(rb_first_cached(&root), &n[1].rb);
	auto cmp = [](int key, const rb_tree_node* rb) { return key - node_of(rb)->key; };
	EXPECT_EQ(rb_find(8, &root.root, cmp), &n[2].rb);
	EXPECT_EQ(rb_find(7, &root.root, cmp), nullptr);
}

TEST(RbTree, AugmentedMaximumStaysCorrect)
{
	std::mt19937 rng(777);
	rb_tree_root root = RB_ROOT;
	std::vector<std::unique_ptr<Node>> live;
	for (int step = 0; step < 2000; step++) {
		if (live.empty() || rng() % 5 < 3) {
			auto n = std::make_unique<Node>(
				Node{static_cast<int>(rng() % 1000), static_cast<int>(rng() % 100000), 0, {}});
			insert_augmented(n.get(), &root);
			live.push_back(std::move(n));
		} else {
			size_t i = rng() % live.size();
			rb_erase_augmented(&live[i]->rb, &root, &Augment::callbacks);
			live.erase(live.begin() + i);
		}
		rb_check_tree(&root);
		check_max(root.node);
		if (HasFailure())
			FAIL() << "step " << step;
	}
}
