// Interval tree operations over the augmented red-black tree.
#include <tarvo/interval_tree.h>
#include <tarvo/interval_tree_generic.h>

namespace tarvo {

namespace {

struct plain_interval {
	using Node = interval_node;
	using Value = u64;
	static interval_node* of(rb_tree_node* rb) { return rb_entry(rb, interval_node, rb); }
	static rb_tree_node* rb(interval_node* n) { return &n->rb; }
	static u64 start(const interval_node* n) { return n->start; }
	static u64 compute(const interval_node* n) { return n->last; }
	static u64& cached(interval_node* n) { return n->subtree_last; }
};

using tree = interval_tree_of<plain_interval>;

} // namespace

void interval_tree_insert(interval_node* node, rb_tree_root_cached* root) { tree::insert(node, root); }

void interval_tree_remove(interval_node* node, rb_tree_root_cached* root) { tree::remove(node, root); }

interval_node* interval_tree_iter_first(rb_tree_root_cached* root, u64 start, u64 last)
{
	return tree::first(root, start, last);
}

interval_node* interval_tree_iter_next(interval_node* node, u64 start, u64 last)
{
	return tree::next(node, start, last);
}

} // namespace tarvo
