// Disjoint sets: a forest where each set is a tree and its root names it.
// Path splitting and union by rank keep the trees shallow.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct uf_node {
	uf_node* parent; // a root points to itself
	u32 rank;
};

inline void uf_node_init(uf_node* node)
{
	node->parent = node;
	node->rank = 0;
}

uf_node* union_find_root(uf_node* node);
void union_find_merge(uf_node* a, uf_node* b);

} // namespace tarvo
