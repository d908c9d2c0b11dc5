// Walks a red-black tree and checks every rule: parent links, colours, equal
// black height, in-order keys. Shared by the tree-based containers' tests.
#pragma once

#include <gtest/gtest.h>

#include <tarvo/rbtree_augmented.h>

#include <functional>

// Returns the black height of the subtree, or -1 after a failed expectation.
inline int rb_check_subtree(const tarvo::rb_tree_node* n, const tarvo::rb_tree_node* parent,
			    const std::function<void(const tarvo::rb_tree_node*)>& visit)
{
	if (!n)
		return 1;
	EXPECT_EQ(tarvo::rb_parent(n), parent);
	EXPECT_EQ(n->parent_color & 2, 0u);
	if (tarvo::rb_is_red(n)) {
		EXPECT_TRUE(!n->left || tarvo::rb_is_black(n->left)) << "red node with red left child";
		EXPECT_TRUE(!n->right || tarvo::rb_is_black(n->right)) << "red node with red right child";
	}
	int lh = rb_check_subtree(n->left, n, visit);
	visit(n);
	int rh = rb_check_subtree(n->right, n, visit);
	EXPECT_EQ(lh, rh) << "unequal black heights";
	if (lh < 0 || lh != rh)
		return -1;
	return lh + (tarvo::rb_is_black(n) ? 1 : 0);
}

// visit is called in order; returns the black height.
inline int rb_check_tree(const tarvo::rb_tree_root* root,
			 const std::function<void(const tarvo::rb_tree_node*)>& visit = [](const tarvo::rb_tree_node*) {})
{
	if (root->node) {
		EXPECT_TRUE(tarvo::rb_is_black(root->node)) << "red root";
	}
	return rb_check_subtree(root->node, nullptr, visit);
}
