// Interval tree operations over the augmented red-black tree.
#include <tarvo/interval_tree.h>
#include <tarvo/rbtree_augmented.h>

namespace tarvo {

namespace {

interval_node* node_of(rb_tree_node* rb) { return rb_entry(rb, interval_node, rb); }

struct SubtreeLast {
	using Node = interval_node;
	using Value = u64;
	static interval_node* of(rb_tree_node* rb) { return node_of(rb); }
	static u64& cached(interval_node* n) { return n->subtree_last; }
	static u64 compute(const interval_node* n) { return n->last; }
};

using Augment = rb_augment_max<SubtreeLast>;

// The leftmost node of node's subtree overlapping [start, last], or NULL.
// The caller knows node->subtree_last >= start.
interval_node* subtree_search(interval_node* node, u64 start, u64 last)
{
	for (;;) {
		if (node->rb.left) {
			interval_node* left = node_of(node->rb.left);
			if (start <= left->subtree_last) {
				// Some interval on the left ends after start;
				// the leftmost overlap, if any, is there or here.
				node = left;
				continue;
			}
		}
		if (node->start > last)
			return nullptr; // this and everything to the right start too late
		if (start <= node->last)
			return node;
		if (!node->rb.right)
			return nullptr;
		node = node_of(node->rb.right);
		if (start > node->subtree_last)
			return nullptr;
	}
}

} // namespace

void interval_tree_insert(interval_node* node, rb_tree_root_cached* root)
{
	rb_tree_node** link = &root->root.node;
	rb_tree_node* rb_parent_node = nullptr;
	bool leftmost = true;
	while (*link) {
		rb_parent_node = *link;
		interval_node* parent = node_of(rb_parent_node);
		if (parent->subtree_last < node->last)
			parent->subtree_last = node->last;
		if (node->start < parent->start) {
			link = &parent->rb.left;
		} else {
			link = &parent->rb.right;
			leftmost = false;
		}
	}
	node->subtree_last = node->last;
	rb_link_node(&node->rb, rb_parent_node, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &Augment::callbacks);
}

void interval_tree_remove(interval_node* node, rb_tree_root_cached* root)
{
	rb_erase_augmented_cached(&node->rb, root, &Augment::callbacks);
}

interval_node* interval_tree_iter_first(rb_tree_root_cached* root, u64 start, u64 last)
{
	if (!root->root.node)
		return nullptr;
	interval_node* top = node_of(root->root.node);
	if (top->subtree_last < start)
		return nullptr;
	if (node_of(root->leftmost)->start > last)
		return nullptr;
	return subtree_search(top, start, last);
}

interval_node* interval_tree_iter_next(interval_node* node, u64 start, u64 last)
{
	rb_tree_node* rb = node->rb.right;
	for (;;) {
		if (rb && start <= node_of(rb)->subtree_last)
			return subtree_search(node_of(rb), start, last);
		// Climb while coming up from a right child.
		rb_tree_node* prev;
		do {
			prev = &node->rb;
			rb_tree_node* parent = rb_parent(prev);
			if (!parent)
				return nullptr;
			node = node_of(parent);
		} while (node->rb.right == prev);
		// Arrived from the left: node follows everything below it.
		if (last < node->start)
			return nullptr;
		if (start <= node->last)
			return node;
		rb = node->rb.right;
	}
}

} // namespace tarvo
