// Disjoint-set forest.
#include <tarvo/union_find.h>

namespace tarvo {

uf_node* union_find_root(uf_node* node)
{
	while (node->parent != node) {
		// Path splitting: point at the grandparent, go on from the parent.
		uf_node* parent = node->parent;
		node->parent = parent->parent;
		node = parent;
	}
	return node;
}

void union_find_merge(uf_node* a, uf_node* b)
{
	uf_node* root_a = union_find_root(a);
	uf_node* root_b = union_find_root(b);
	if (root_a == root_b)
		return;
	if (root_a->rank < root_b->rank) {
		root_a->parent = root_b;
	} else if (root_a->rank > root_b->rank) {
		root_b->parent = root_a;
	} else {
		root_b->parent = root_a;
		root_a->rank++;
	}
}

} // namespace tarvo
