// Augmented red-black trees: each node caches a value computed over its
// subtree (a maximum, a sum...), and the caller's callbacks keep it right
// across rotations, erasures and the moves of an erase.
//
// The erase half that depends on the callbacks is inline here, so that the
// callbacks are inlined too; only the rebalancing is out of line.
#pragma once

#include <tarvo/rbtree.h>

namespace tarvo {

struct rb_augment_callbacks {
	// Recomputes the cached value from node upward until stop.
	void (*propagate)(rb_tree_node* node, rb_tree_node* stop);
	// new_node receives old's cached value.
	void (*copy)(rb_tree_node* old_node, rb_tree_node* new_node);
	// After a rotation in which new_node took old's place: new_node
	// receives old's previous value, old's value is recomputed.
	void (*rotate)(rb_tree_node* old_node, rb_tree_node* new_node);
};

using rb_augment_rotate_t = void (*)(rb_tree_node* old_node, rb_tree_node* new_node);

void __rb_insert_augmented(rb_tree_node* node, rb_tree_root* root, rb_augment_rotate_t augment_rotate);
void __rb_erase_color(rb_tree_node* parent, rb_tree_root* root, rb_augment_rotate_t augment_rotate);

// The caller links node as a leaf and sets its cached value as for a leaf
// after propagating along the path it descended.
inline void rb_insert_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

inline void rb_insert_augmented_cached(rb_tree_node* node, rb_tree_root_cached* root, bool leftmost,
				       const rb_augment_callbacks* augment)
{
	if (leftmost)
		root->leftmost = node;
	rb_insert_augmented(node, &root->root, augment);
}

inline bool rb_is_red(const rb_tree_node* node) { return !(node->parent_color & 1); }
inline bool rb_is_black(const rb_tree_node* node) { return node->parent_color & 1; }
inline unsigned long rb_color(const rb_tree_node* node) { return node->parent_color & 1; }

inline void rb_set_parent(rb_tree_node* node, rb_tree_node* parent)
{
	node->parent_color = rb_color(node) | reinterpret_cast<unsigned long>(parent);
}

inline void rb_set_parent_color(rb_tree_node* node, rb_tree_node* parent, unsigned long color)
{
	node->parent_color = reinterpret_cast<unsigned long>(parent) | color;
}

// Points whatever pointed to old_node (parent's child slot or the root) at
// new_node.
inline void __rb_change_child(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_node* parent,
			      rb_tree_root* root)
{
	if (parent) {
		if (parent->left == old_node)
			WRITE_ONCE(parent->left, new_node);
		else
			WRITE_ONCE(parent->right, new_node);
	} else {
		WRITE_ONCE(root->node, new_node);
	}
}

inline void __rb_change_child_rcu(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_node* parent,
				  rb_tree_root* root)
{
	if (parent) {
		if (parent->left == old_node)
			rcu_assign_pointer(parent->left, new_node);
		else
			rcu_assign_pointer(parent->right, new_node);
	} else {
		rcu_assign_pointer(root->node, new_node);
	}
}

// Unlinks node; returns the parent from which a lost black must be
// rebalanced, or NULL when the colours already balance.
__always_inline rb_tree_node* __rb_erase_augmented(rb_tree_node* node, rb_tree_root* root,
						   const rb_augment_callbacks* augment)
{
	rb_tree_node* child = node->right;
	rb_tree_node* tmp = node->left;
	rb_tree_node* parent;
	rb_tree_node* rebalance;
	unsigned long pc;

	if (!tmp) {
		// At most one child (the right one): it takes node's place
		// and colour word. A lone child is always red.
		pc = node->parent_color;
		parent = reinterpret_cast<rb_tree_node*>(pc & ~3UL);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = (pc & 1) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child, which is red: it takes node's place.
		pc = node->parent_color;
		tmp->parent_color = pc;
		parent = reinterpret_cast<rb_tree_node*>(pc & ~3UL);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		// Two children: the successor (leftmost of the right subtree)
		// takes node's place, colour word and both children.
		rb_tree_node* successor = child;
		rb_tree_node* child2;
		tmp = child->left;
		if (!tmp) {
			// The successor is node's right child itself.
			parent = successor;
			child2 = successor->right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->left;
			} while (tmp);
			child2 = successor->right;
			WRITE_ONCE(parent->left, child2);
			WRITE_ONCE(successor->right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->left;
		WRITE_ONCE(successor->left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->parent_color;
		tmp = reinterpret_cast<rb_tree_node*>(pc & ~3UL);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			// The successor's right child moves up, painted black.
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

inline void rb_erase_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* augment)
{
	rb_tree_node* rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

inline void rb_erase_augmented_cached(rb_tree_node* node, rb_tree_root_cached* root,
				      const rb_augment_callbacks* augment)
{
	if (root->leftmost == node)
		root->leftmost = rb_next(node);
	rb_erase_augmented(node, &root->root, augment);
}

// Callbacks for the common augmentation: the maximum of a per-node value
// over the subtree. Traits gives `Node`, `Value`, `static Node* of(rb_tree_node*)`,
// `static Value& cached(Node*)` and `static Value compute(const Node*)`.
template <typename Traits>
struct rb_augment_max {
	using Node = typename Traits::Node;
	using Value = typename Traits::Value;

	// Recomputes node's cached maximum; true when it did not change (so
	// propagation may stop).
	static bool compute_max(rb_tree_node* rb, bool exit)
	{
		Node* node = Traits::of(rb);
		Value max = Traits::compute(node);
		if (rb->left && Traits::cached(Traits::of(rb->left)) > max)
			max = Traits::cached(Traits::of(rb->left));
		if (rb->right && Traits::cached(Traits::of(rb->right)) > max)
			max = Traits::cached(Traits::of(rb->right));
		if (exit && Traits::cached(node) == max)
			return true;
		Traits::cached(node) = max;
		return false;
	}

	static void propagate(rb_tree_node* rb, rb_tree_node* stop)
	{
		while (rb != stop) {
			if (compute_max(rb, true))
				break;
			rb = rb_parent(rb);
		}
	}

	static void copy(rb_tree_node* old_node, rb_tree_node* new_node)
	{
		Traits::cached(Traits::of(new_node)) = Traits::cached(Traits::of(old_node));
	}

	static void rotate(rb_tree_node* old_node, rb_tree_node* new_node)
	{
		copy(old_node, new_node);
		compute_max(old_node, false);
	}

	static constexpr rb_augment_callbacks callbacks = { propagate, copy, rotate };
};

} // namespace tarvo
