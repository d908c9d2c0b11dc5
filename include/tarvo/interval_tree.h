// Interval trees: closed intervals [start, last] of u64 in a red-black tree
// ordered by start, each node caching the largest `last` of its subtree, so
// that all intervals overlapping a query are found in O(log n + k).
//
// Not locked: callers serialise updates and searches.
#pragma once

#include <tarvo/rbtree.h>

namespace tarvo {

struct interval_node {
	rb_tree_node rb;
	u64 start;
	u64 last; // inclusive
	u64 subtree_last;
};

void interval_tree_insert(interval_node* node, rb_tree_root_cached* root);
void interval_tree_remove(interval_node* node, rb_tree_root_cached* root);
interval_node* interval_tree_iter_first(rb_tree_root_cached* root, u64 start, u64 last);
interval_node* interval_tree_iter_next(interval_node* node, u64 start, u64 last);

} // namespace tarvo
