// Interval trees over any record that embeds an rb-tree node: closed
// intervals [start, last] ordered by start, each node caching the largest
// `last` of its subtree (the augmented value), so that every interval
// overlapping a query is found in O(log n + k).
//
// Traits gives `Node`, `Value` (an unsigned integer), `static Node*
// of(rb_tree_node*)`, `static rb_tree_node* rb(Node*)`, `static Value
// start(const Node*)`, `static Value compute(const Node*)` (the last value)
// and `static Value& cached(Node*)` (the subtree maximum). Start and last
// may be computed from the record when asked, so a record's interval must
// not change while it is in a tree.
//
// Not locked: callers serialise updates and searches.
#pragma once

#include <tarvo/rbtree_augmented.h>

namespace tarvo {

template <typename Traits>
struct interval_tree_of {
	using Node = typename Traits::Node;
	using Value = typename Traits::Value;
	using Augment = rb_augment_max<Traits>;

	static Node* of(rb_tree_node* rb) { return rb ? Traits::of(rb) : nullptr; }

	// Inserts by start; equal starts go after the nodes already there.
	static void insert(Node* node, rb_tree_root_cached* root)
	{
		const Value start = Traits::start(node), last = Traits::compute(node);
		rb_tree_node** link = &root->root.node;
		rb_tree_node* parent_rb = nullptr;
		bool leftmost = true;
		while (*link) {
			parent_rb = *link;
			Node* parent = Traits::of(parent_rb);
			if (Traits::cached(parent) < last)
				Traits::cached(parent) = last;
			if (start < Traits::start(parent)) {
				link = &parent_rb->left;
			} else {
				link = &parent_rb->right;
				leftmost = false;
			}
		}
		Traits::cached(node) = last;
		rb_link_node(Traits::rb(node), parent_rb, link);
		rb_insert_augmented_cached(Traits::rb(node), root, leftmost, &Augment::callbacks);
	}

	// Inserts node directly after prev in tree order (prev's start equals
	// node's), so that walks meet node right after prev.
	static void insert_after(Node* node, Node* prev, rb_tree_root_cached* root)
	{
		const Value last = Traits::compute(node);
		rb_tree_node* parent_rb = Traits::rb(prev);
		rb_tree_node** link;
		if (!parent_rb->right) {
			link = &parent_rb->right;
		} else {
			parent_rb = parent_rb->right;
			for (;;) {
				Node* parent = Traits::of(parent_rb);
				if (Traits::cached(parent) < last)
					Traits::cached(parent) = last;
				if (!parent_rb->left)
					break;
				parent_rb = parent_rb->left;
			}
			link = &parent_rb->left;
		}
		Traits::cached(node) = last;
		rb_link_node(Traits::rb(node), parent_rb, link);
		// Every node above prev already covers prev's last; raise them for node's.
		Augment::propagate(Traits::rb(prev), nullptr);
		rb_insert_augmented(Traits::rb(node), &root->root, &Augment::callbacks);
	}

	static void remove(Node* node, rb_tree_root_cached* root)
	{
		rb_erase_augmented_cached(Traits::rb(node), root, &Augment::callbacks);
	}

	// The first node (in start order) overlapping [start, last], or null.
	static Node* first(rb_tree_root_cached* root, Value start, Value last)
	{
		if (!root->root.node)
			return nullptr;
		Node* top = Traits::of(root->root.node);
		if (Traits::cached(top) < start)
			return nullptr;
		if (Traits::start(Traits::of(root->leftmost)) > last)
			return nullptr;
		return subtree_search(top, start, last);
	}

	// The next node after node overlapping [start, last], or null.
	static Node* next(Node* node, Value start, Value last)
	{
		rb_tree_node* rb = Traits::rb(node)->right;
		for (;;) {
			if (rb && start <= Traits::cached(Traits::of(rb)))
				return subtree_search(Traits::of(rb), start, last);
			// Climb while coming up from a right child.
			rb_tree_node* prev;
			do {
				prev = Traits::rb(node);
				rb_tree_node* parent = rb_parent(prev);
				if (!parent)
					return nullptr;
				node = Traits::of(parent);
			} while (Traits::rb(node)->right == prev);
			// Arrived from the left: node follows everything below it.
			if (last < Traits::start(node))
				return nullptr;
			if (start <= Traits::compute(node))
				return node;
			rb = Traits::rb(node)->right;
		}
	}

private:
	// The leftmost node of node's subtree overlapping [start, last], or
	// null. The caller knows node's subtree maximum >= start.
	static Node* subtree_search(Node* node, Value start, Value last)
	{
		for (;;) {
			rb_tree_node* left = Traits::rb(node)->left;
			if (left && start <= Traits::cached(Traits::of(left))) {
				// Some interval on the left ends after start; the
				// leftmost overlap, if any, is there or here.
				node = Traits::of(left);
				continue;
			}
			if (Traits::start(node) > last)
				return nullptr; // this and everything to the right start too late
			if (start <= Traits::compute(node))
				return node;
			rb_tree_node* right = Traits::rb(node)->right;
			if (!right)
				return nullptr;
			node = Traits::of(right);
			if (start > Traits::cached(node))
				return nullptr;
		}
	}
};

} // namespace tarvo
