// Red-black tree rebalancing, erasure and walks.
//
// Readers that look up without locks (retrying under a sequence count) may
// run beside the writer, so child pointers are stored with WRITE_ONCE and a
// rotation never leaves a node unreachable from the root at any moment.
#include <tarvo/rbtree_augmented.h>

namespace tarvo {

namespace {

rb_tree_node* red_parent(const rb_tree_node* red)
{
	// A red node's colour bit is 0: the word is the parent address.
	return reinterpret_cast<rb_tree_node*>(red->parent_color);
}

void set_black(rb_tree_node* node) { node->parent_color |= RB_BLACK; }

// new_node takes old's parent-and-colour word; old hangs under new_node
// with the given colour; whatever pointed to old now points to new_node.
void rotate_set_parents(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root,
			unsigned long color)
{
	rb_tree_node* parent = rb_parent(old_node);
	new_node->parent_color = old_node->parent_color;
	rb_set_parent_color(old_node, new_node, color);
	__rb_change_child(old_node, new_node, parent, root);
}

void dummy_rotate(rb_tree_node*, rb_tree_node*) {}
void dummy_propagate(rb_tree_node*, rb_tree_node*) {}
void dummy_copy(rb_tree_node*, rb_tree_node*) {}

constexpr rb_augment_callbacks dummy_callbacks = { dummy_propagate, dummy_copy, dummy_rotate };

// The fix-ups are written once for the case where the node in question is
// on the Near side of its parent; the mirror image swaps Near and Far.
using rb_side = rb_tree_node* rb_tree_node::*;

// One insert step with parent on gparent's Near side. True when the rules
// hold again; false after recolouring, with node and parent moved up.
template <rb_side Near, rb_side Far>
__always_inline bool insert_side(rb_tree_node*& node, rb_tree_node*& parent, rb_tree_node* gparent,
				 rb_tree_root* root, rb_augment_rotate_t augment_rotate)
{
	rb_tree_node* tmp = gparent->*Far;
	if (tmp && rb_is_red(tmp)) {
		// Red uncle: recolour and continue two levels up.
		rb_set_parent_color(tmp, gparent, RB_BLACK);
		rb_set_parent_color(parent, gparent, RB_BLACK);
		node = gparent;
		parent = rb_parent(node);
		rb_set_parent_color(node, parent, RB_RED);
		return false;
	}
	tmp = parent->*Far;
	if (node == tmp) {
		// Inner child: rotate at parent so node becomes the outer one.
		tmp = node->*Near;
		WRITE_ONCE(parent->*Far, tmp);
		WRITE_ONCE(node->*Near, parent);
		if (tmp)
			rb_set_parent_color(tmp, parent, RB_BLACK);
		rb_set_parent_color(parent, node, RB_RED);
		augment_rotate(parent, node);
		parent = node;
		tmp = node->*Far;
	}
	// Rotate at gparent: parent takes its place.
	WRITE_ONCE(gparent->*Near, tmp);
	WRITE_ONCE(parent->*Far, gparent);
	if (tmp)
		rb_set_parent_color(tmp, gparent, RB_BLACK);
	rotate_set_parents(gparent, parent, root, RB_RED);
	augment_rotate(gparent, parent);
	return true;
}

__always_inline void insert_fixup(rb_tree_node* node, rb_tree_root* root, rb_augment_rotate_t augment_rotate)
{
	rb_tree_node* parent = red_parent(node);
	for (;;) {
		if (!parent) {
			// The root is black.
			rb_set_parent_color(node, nullptr, RB_BLACK);
			return;
		}
		if (rb_is_black(parent))
			return;
		// The parent is red, so it is not the root.
		rb_tree_node* gparent = red_parent(parent);
		bool done = parent == gparent->left
				    ? insert_side<&rb_tree_node::left, &rb_tree_node::right>(node, parent, gparent, root,
											 augment_rotate)
				    : insert_side<&rb_tree_node::right, &rb_tree_node::left>(node, parent, gparent, root,
											 augment_rotate);
		if (done)
			return;
	}
}

// One erase step where parent's Near side lost one black node. True when
// balanced again; false with the deficit moved up to parent's parent.
template <rb_side Near, rb_side Far>
__always_inline bool erase_side(rb_tree_node*& node, rb_tree_node*& parent, rb_tree_root* root,
				rb_augment_rotate_t augment_rotate)
{
	rb_tree_node* sibling = parent->*Far;
	rb_tree_node* tmp1;
	rb_tree_node* tmp2;
	if (rb_is_red(sibling)) {
		// Red sibling: rotate at parent so the sibling is black.
		tmp1 = sibling->*Near;
		WRITE_ONCE(parent->*Far, tmp1);
		WRITE_ONCE(sibling->*Near, parent);
		rb_set_parent_color(tmp1, parent, RB_BLACK);
		rotate_set_parents(parent, sibling, root, RB_RED);
		augment_rotate(parent, sibling);
		sibling = tmp1;
	}
	tmp1 = sibling->*Far;
	if (!tmp1 || rb_is_black(tmp1)) {
		tmp2 = sibling->*Near;
		if (!tmp2 || rb_is_black(tmp2)) {
			// Both nephews black: paint the sibling red and move
			// the deficit up, unless a red parent absorbs it.
			rb_set_parent_color(sibling, parent, RB_RED);
			if (rb_is_red(parent)) {
				set_black(parent);
				return true;
			}
			node = parent;
			parent = rb_parent(node);
			return !parent;
		}
		// Inner nephew red: rotate at the sibling.
		tmp1 = tmp2->*Far;
		WRITE_ONCE(sibling->*Near, tmp1);
		WRITE_ONCE(tmp2->*Far, sibling);
		WRITE_ONCE(parent->*Far, tmp2);
		if (tmp1)
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
		augment_rotate(sibling, tmp2);
		tmp1 = sibling;
		sibling = tmp2;
	}
	// Outer nephew red: rotate at parent.
	tmp2 = sibling->*Near;
	WRITE_ONCE(parent->*Far, tmp2);
	WRITE_ONCE(sibling->*Near, parent);
	rb_set_parent_color(tmp1, sibling, RB_BLACK);
	if (tmp2)
		rb_set_parent(tmp2, parent);
	rotate_set_parents(parent, sibling, root, RB_BLACK);
	augment_rotate(parent, sibling);
	return true;
}

__always_inline void erase_fixup(rb_tree_node* parent, rb_tree_root* root, rb_augment_rotate_t augment_rotate)
{
	rb_tree_node* node = nullptr;
	for (;;) {
		bool done = node != parent->right
				    ? erase_side<&rb_tree_node::left, &rb_tree_node::right>(node, parent, root,
											    augment_rotate)
				    : erase_side<&rb_tree_node::right, &rb_tree_node::left>(node, parent, root,
											    augment_rotate);
		if (done)
			return;
	}
}

rb_tree_node* leftmost_from(rb_tree_node* n)
{
	while (n->left)
		n = n->left;
	return n;
}

rb_tree_node* rightmost_from(rb_tree_node* n)
{
	while (n->right)
		n = n->right;
	return n;
}

// Deepest leftmost leaf under n, preferring left children, then right.
rb_tree_node* left_deepest(rb_tree_node* n)
{
	for (;;) {
		if (n->left)
			n = n->left;
		else if (n->right)
			n = n->right;
		else
			return n;
	}
}

} // namespace

void rb_insert_color(rb_tree_node* node, rb_tree_root* root) { insert_fixup(node, root, dummy_rotate); }

void __rb_insert_augmented(rb_tree_node* node, rb_tree_root* root, rb_augment_rotate_t augment_rotate)
{
	insert_fixup(node, root, augment_rotate);
}

void rb_erase(rb_tree_node* node, rb_tree_root* root)
{
	rb_tree_node* rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
	if (rebalance)
		erase_fixup(rebalance, root, dummy_rotate);
}

void __rb_erase_color(rb_tree_node* parent, rb_tree_root* root, rb_augment_rotate_t augment_rotate)
{
	erase_fixup(parent, root, augment_rotate);
}

rb_tree_node* rb_first(const rb_tree_root* root) { return root->node ? leftmost_from(root->node) : nullptr; }

rb_tree_node* rb_last(const rb_tree_root* root) { return root->node ? rightmost_from(root->node) : nullptr; }

rb_tree_node* rb_next(const rb_tree_node* node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->right)
		return leftmost_from(node->right);
	// Climb while coming from a right child.
	rb_tree_node* parent;
	while ((parent = rb_parent(node)) && node == parent->right)
		node = parent;
	return parent;
}

rb_tree_node* rb_prev(const rb_tree_node* node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->left)
		return rightmost_from(node->left);
	rb_tree_node* parent;
	while ((parent = rb_parent(node)) && node == parent->left)
		node = parent;
	return parent;
}

rb_tree_node* rb_first_postorder(const rb_tree_root* root)
{
	return root->node ? left_deepest(root->node) : nullptr;
}

rb_tree_node* rb_next_postorder(const rb_tree_node* node)
{
	if (!node)
		return nullptr;
	rb_tree_node* parent = rb_parent(node);
	if (parent && node == parent->left && parent->right)
		return left_deepest(parent->right);
	return parent;
}

namespace {

void replace_node(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root, bool rcu)
{
	rb_tree_node* parent = rb_parent(victim);
	*new_node = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_node);
	if (victim->right)
		rb_set_parent(victim->right, new_node);
	// Last: readers reaching new_node through this store see all of it.
	if (rcu)
		__rb_change_child_rcu(victim, new_node, parent, root);
	else
		__rb_change_child(victim, new_node, parent, root);
}

} // namespace

void rb_replace_node(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root)
{
	replace_node(victim, new_node, root, false);
}

void rb_replace_node_rcu(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root)
{
	replace_node(victim, new_node, root, true);
}

} // namespace tarvo
