// Intrusive red-black trees.
//
// Callers embed an rb_tree_node in their records, search for the place of a
// new node with their own comparison, link it with rb_link_node() and then
// call rb_insert_color() to rebalance. The library never compares keys.
//
// Rules kept by every operation: a node is red or black, the root is black,
// a red node has no red child, and every path down to a missing child
// passes the same number of black nodes.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/entry_of.h>
#include <tarvo/rcupdate.h>

namespace tarvo {

// Three words. The colour sits in bit 0 of the parent word (0 red,
// 1 black); a node whose parent word holds its own address is in no tree.
struct rb_tree_node {
	unsigned long parent_color;
	rb_tree_node* right;
	rb_tree_node* left;
} __aligned(sizeof(long));

struct rb_tree_root {
	rb_tree_node* node;
};

// Keeps the leftmost node at hand; the cached helpers below maintain it.
struct rb_tree_root_cached {
	rb_tree_root root;
	rb_tree_node* leftmost;
};

#define RB_ROOT ::tarvo::rb_tree_root{ nullptr }
#define RB_ROOT_CACHED ::tarvo::rb_tree_root_cached{ { nullptr }, nullptr }

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

#define rb_entry(ptr, type, member) entry_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                               \
	({                                                                             \
		__typeof__(ptr) ____ptr = (ptr);                                       \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;                   \
	})

inline rb_tree_node* rb_parent(const rb_tree_node* node)
{
	return reinterpret_cast<rb_tree_node*>(node->parent_color & ~3UL);
}

inline bool RB_EMPTY_ROOT(const rb_tree_root* root) { return READ_ONCE(root->node) == nullptr; }

inline bool RB_EMPTY_NODE(const rb_tree_node* node)
{
	return node->parent_color == reinterpret_cast<unsigned long>(node);
}

inline void RB_CLEAR_NODE(rb_tree_node* node) { node->parent_color = reinterpret_cast<unsigned long>(node); }

// Links a new red leaf under parent at *link (a child slot of parent, or the
// root pointer); rb_insert_color() then restores the rules.
inline void rb_link_node(rb_tree_node* node, rb_tree_node* parent, rb_tree_node** link)
{
	node->parent_color = reinterpret_cast<unsigned long>(parent);
	node->left = node->right = nullptr;
	*link = node;
}

inline void rb_link_node_rcu(rb_tree_node* node, rb_tree_node* parent, rb_tree_node** link)
{
	node->parent_color = reinterpret_cast<unsigned long>(parent);
	node->left = node->right = nullptr;
	rcu_assign_pointer(*link, node);
}

void rb_insert_color(rb_tree_node* node, rb_tree_root* root);
void rb_erase(rb_tree_node* node, rb_tree_root* root);

rb_tree_node* rb_first(const rb_tree_root* root);
rb_tree_node* rb_last(const rb_tree_root* root);
rb_tree_node* rb_next(const rb_tree_node* node);
rb_tree_node* rb_prev(const rb_tree_node* node);

// Post-order: children before parents, the root last, so every node may be
// freed as it is visited.
rb_tree_node* rb_first_postorder(const rb_tree_root* root);
rb_tree_node* rb_next_postorder(const rb_tree_node* node);

// new_node takes victim's place, colour and children; no rebalancing, so the
// caller guarantees new_node sorts where victim did.
void rb_replace_node(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root);
void rb_replace_node_rcu(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root);

#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                        \
	for (pos = rb_entry_safe(::tarvo::rb_first_postorder(root), __typeof__(*pos), field);             \
	     pos && ({                                                                                    \
		     n = rb_entry_safe(::tarvo::rb_next_postorder(&pos->field), __typeof__(*pos), field); \
		     1;                                                                                   \
	     });                                                                                          \
	     pos = n)

// Cached-root forms: the caller says whether the new node went leftmost.
inline void rb_insert_color_cached(rb_tree_node* node, rb_tree_root_cached* root, bool leftmost)
{
	if (leftmost)
		root->leftmost = node;
	rb_insert_color(node, &root->root);
}

inline rb_tree_node* rb_erase_cached(rb_tree_node* node, rb_tree_root_cached* root)
{
	rb_tree_node* leftmost = nullptr;
	if (root->leftmost == node)
		leftmost = root->leftmost = rb_next(node);
	rb_erase(node, &root->root);
	return leftmost;
}

inline rb_tree_node* rb_first_cached(const rb_tree_root_cached* root) { return root->leftmost; }

// Generic insert/find over a caller's "less" and "compare" functions.
template <typename Less>
inline void rb_add(rb_tree_node* node, rb_tree_root* tree, Less less)
{
	rb_tree_node** link = &tree->node;
	rb_tree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		link = less(node, parent) ? &parent->left : &parent->right;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

template <typename Less>
inline void rb_add_cached(rb_tree_node* node, rb_tree_root_cached* tree, Less less)
{
	rb_tree_node** link = &tree->root.node;
	rb_tree_node* parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (less(node, parent)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);
}

// cmp(key, node) < 0 goes left, > 0 right, 0 found.
template <typename Key, typename Cmp>
inline rb_tree_node* rb_find(const Key& key, const rb_tree_root* tree, Cmp cmp)
{
	rb_tree_node* node = tree->node;
	while (node) {
		int c = cmp(key, node);
		if (c < 0)
			node = node->left;
		else if (c > 0)
			node = node->right;
		else
			return node;
	}
	return nullptr;
}

} // namespace tarvo
