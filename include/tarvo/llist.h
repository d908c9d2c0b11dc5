// Lock-free singly linked lists: any number of producers push with a
// compare-and-exchange on the head, from any context (NMI included);
// consumers usually take the whole list at once.
//
// Taking the whole list needs no serialisation; llist_del_first() and
// llist_del_first_this() do (a lock, or a single consumer), since a node
// popped and pushed again between a consumer's read and its exchange would
// otherwise be taken with a stale successor.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/entry_of.h>

namespace tarvo {

struct llist_link {
	llist_link* next;
};

struct llist_anchor {
	llist_link* first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) ::tarvo::llist_anchor name = LLIST_HEAD_INIT(name)

inline void init_llist_head(llist_anchor* list) { WRITE_ONCE(list->first, nullptr); }
inline void init_llist_node(llist_link* node) { node->next = node; }
inline bool llist_on_list(const llist_link* node) { return node->next != node; }

[[nodiscard]] inline bool llist_empty(const llist_anchor* head) { return READ_ONCE(head->first) == nullptr; }

// Pushes the chain first..last (already linked); true if the list was empty.
bool llist_add_batch(llist_link* new_first, llist_link* new_last, llist_anchor* head);

inline bool llist_add(llist_link* node, llist_anchor* head) { return llist_add_batch(node, node, head); }

// The whole list, newest first.
[[nodiscard]] inline llist_link* llist_del_all(llist_anchor* head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}

[[nodiscard]] llist_link* llist_del_first(llist_anchor* head);
[[nodiscard]] bool llist_del_first_this(llist_anchor* head, llist_link* node);
[[nodiscard]] llist_link* llist_reverse_order(llist_link* first);

inline llist_link* llist_next(const llist_link* node) { return node->next; }

#define llist_entry(ptr, type, member) entry_of(ptr, type, member)

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)

#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))

} // namespace tarvo
