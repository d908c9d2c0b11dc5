// Singly headed lists with a back-link: a head is one word, a node two (the
// next node, and the address of whatever points at this node). A node whose
// back-link is null is on no list.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

struct hlist_node {
	hlist_node* next;
	hlist_node** pprev;
};

struct hlist_head {
	hlist_node* first;
};

inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}
[[nodiscard]] inline bool hlist_unhashed(const hlist_node* n) { return !n->pprev; }
[[nodiscard]] inline bool hlist_unhashed_lockless(const hlist_node* n) { return !READ_ONCE(n->pprev); }
[[nodiscard]] inline bool hlist_empty(const hlist_head* h) { return !READ_ONCE(h->first); }

inline void hlist_add_head(hlist_node* n, hlist_head* h)
{
	hlist_node* first = h->first;
	WRITE_ONCE(n->next, first);
	if (first)
		WRITE_ONCE(first->pprev, &n->next);
	WRITE_ONCE(h->first, n);
	WRITE_ONCE(n->pprev, &h->first);
}

// Unlinks n; its own links are left for the caller to poison or clear.
inline void __hlist_del(hlist_node* n)
{
	hlist_node* next = n->next;
	hlist_node** pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		WRITE_ONCE(next->pprev, pprev);
}

// Moves the whole list from old_head to new_head (which must be empty).
inline void hlist_move_list(hlist_head* old_head, hlist_head* new_head)
{
	new_head->first = old_head->first;
	if (new_head->first)
		new_head->first->pprev = &new_head->first;
	old_head->first = nullptr;
}

// Whether n is the one node of a list.
[[nodiscard]] inline bool hlist_is_singular_node(const hlist_node* n, const hlist_head* h)
{
	return !n->next && n->pprev == &h->first;
}

} // namespace tarvo
