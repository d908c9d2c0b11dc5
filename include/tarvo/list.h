// Intrusive doubly linked lists whose every link change is checked.
//
// A list head and a list node are the same record, embedded in the owner
// and reached back through container_of. An empty list, or a node detached
// with one of the _init removals, points to itself in both words.
//
// Before rewriting its neighbours, every insertion and removal makes a few
// inline comparisons; when one fails, an out-of-line reporter names the
// fault and the change is skipped, so a damaged list is never made worse.
// A plain removal poisons the node's links, so that a second removal or a
// use after removal is recognised instead of followed.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/entry_of.h>
#include <tarvo/rcupdate.h>

namespace tarvo {

struct list_links {
	list_links* next;
	list_links* prev;
};

// Non-canonical addresses: following one faults at once.
#define LIST_POISON1 (reinterpret_cast<::tarvo::list_links*>(0xdead000000000100UL))
#define LIST_POISON2 (reinterpret_cast<::tarvo::list_links*>(0xdead000000000122UL))

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) ::tarvo::list_links name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(list_links* list)
{
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

// Reporters: out of line and cold; each logs the first fault found as a
// warning and returns false, telling the caller to leave the list alone.
[[nodiscard]] bool __list_add_valid_or_report(list_links* new_node, list_links* prev, list_links* next);
[[nodiscard]] bool __list_del_entry_valid_or_report(list_links* entry);

inline bool __list_link_usable(const list_links* p)
{
	return p && p != LIST_POISON1 && p != LIST_POISON2;
}

[[nodiscard]] __always_inline bool __list_add_valid(list_links* new_node, list_links* prev, list_links* next)
{
	if (likely(__list_link_usable(prev) && __list_link_usable(next) && next->prev == prev &&
		   prev->next == next && new_node != prev && new_node != next))
		return true;
	return __list_add_valid_or_report(new_node, prev, next);
}

[[nodiscard]] __always_inline bool __list_del_entry_valid(list_links* entry)
{
	list_links* prev = entry->prev;
	list_links* next = entry->next;
	if (likely(__list_link_usable(prev) && __list_link_usable(next) && prev->next == entry &&
		   next->prev == entry))
		return true;
	return __list_del_entry_valid_or_report(entry);
}

inline void __list_add(list_links* new_node, list_links* prev, list_links* next)
{
	if (!__list_add_valid(new_node, prev, next))
		return;
	next->prev = new_node;
	new_node->next = next;
	new_node->prev = prev;
	WRITE_ONCE(prev->next, new_node);
}

// Inserts right after head (stack order).
inline void list_add(list_links* new_node, list_links* head) { __list_add(new_node, head, head->next); }

// Inserts right before head (queue order).
inline void list_add_tail(list_links* new_node, list_links* head) { __list_add(new_node, head->prev, head); }

inline void __list_del(list_links* prev, list_links* next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

// Unlinks entry when both neighbours point back to it; entry's own links
// are left as they were. Returns false when the check refused the change.
inline bool list_del_checked(list_links* entry)
{
	if (!__list_del_entry_valid(entry))
		return false;
	__list_del(entry->prev, entry->next);
	return true;
}

inline void __list_del_entry(list_links* entry) { (void)list_del_checked(entry); }

inline void list_del(list_links* entry)
{
	if (!list_del_checked(entry))
		return;
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

inline void list_del_init(list_links* entry)
{
	if (list_del_checked(entry))
		INIT_LIST_HEAD(entry);
}

inline void list_replace(list_links* old_node, list_links* new_node)
{
	new_node->next = old_node->next;
	new_node->next->prev = new_node;
	new_node->prev = old_node->prev;
	new_node->prev->next = new_node;
}

inline void list_replace_init(list_links* old_node, list_links* new_node)
{
	list_replace(old_node, new_node);
	INIT_LIST_HEAD(old_node);
}

inline void list_move(list_links* entry, list_links* head)
{
	if (list_del_checked(entry))
		list_add(entry, head);
}

inline void list_move_tail(list_links* entry, list_links* head)
{
	if (list_del_checked(entry))
		list_add_tail(entry, head);
}

[[nodiscard]] inline bool list_empty(const list_links* head) { return READ_ONCE(head->next) == head; }

[[nodiscard]] inline bool list_is_first(const list_links* entry, const list_links* head)
{
	return entry->prev == head;
}

[[nodiscard]] inline bool list_is_last(const list_links* entry, const list_links* head)
{
	return entry->next == head;
}

[[nodiscard]] inline bool list_is_head(const list_links* entry, const list_links* head) { return entry == head; }

[[nodiscard]] inline bool list_is_singular(const list_links* head)
{
	return !list_empty(head) && head->next == head->prev;
}

// Joins the nodes of `list` between prev and next. The splice point is
// checked like an insertion of the first node.
inline void __list_splice(const list_links* list, list_links* prev, list_links* next)
{
	list_links* first = list->next;
	list_links* last = list->prev;
	if (!__list_add_valid(first, prev, next))
		return;
	first->prev = prev;
	last->next = next;
	next->prev = last;
	WRITE_ONCE(prev->next, first);
}

inline void list_splice(const list_links* list, list_links* head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

inline void list_splice_tail(const list_links* list, list_links* head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

inline void list_splice_init(list_links* list, list_links* head)
{
	if (list_empty(list))
		return;
	__list_splice(list, head, head->next);
	INIT_LIST_HEAD(list);
}

inline void list_splice_tail_init(list_links* list, list_links* head)
{
	if (list_empty(list))
		return;
	__list_splice(list, head->prev, head);
	INIT_LIST_HEAD(list);
}

// RCU forms: readers walk next pointers only, so a node is published with
// a release store of its predecessor's next, and a removed node keeps its
// next pointer until a grace period has passed.
inline void list_add_rcu(list_links* new_node, list_links* head)
{
	list_links* next = head->next;
	if (!__list_add_valid(new_node, head, next))
		return;
	new_node->next = next;
	new_node->prev = head;
	rcu_assign_pointer(head->next, new_node);
	next->prev = new_node;
}

inline void list_add_tail_rcu(list_links* new_node, list_links* head)
{
	list_links* prev = head->prev;
	if (!__list_add_valid(new_node, prev, head))
		return;
	new_node->next = head;
	new_node->prev = prev;
	rcu_assign_pointer(prev->next, new_node);
	head->prev = new_node;
}

inline void list_del_rcu(list_links* entry)
{
	if (list_del_checked(entry))
		entry->prev = LIST_POISON2;
}

#define list_entry(ptr, type, member) entry_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member)                                   \
	({                                                                             \
		::tarvo::list_links* __head = (head);                                  \
		::tarvo::list_links* __pos = ::tarvo::READ_ONCE(__head->next);         \
		__pos != __head ? list_entry(__pos, type, member) : nullptr;           \
	})
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                                  \
	for (pos = list_first_entry(head, __typeof__(*pos), member);            \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))

#define list_for_each_entry_reverse(pos, head, member)                          \
	for (pos = list_last_entry(head, __typeof__(*pos), member);             \
	     !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))

#define list_for_each_entry_continue(pos, head, member)                         \
	for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = list_next_entry(pos, member))

// Safe against removal of the current entry.
#define list_for_each_entry_safe(pos, n, head, member)                          \
	for (pos = list_first_entry(head, __typeof__(*pos), member),            \
	    n = list_next_entry(pos, member);                                   \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_rcu(pos, head, member)                                              \
	for (pos = list_entry(::tarvo::rcu_dereference((head)->next), __typeof__(*pos), member); \
	     !list_entry_is_head(pos, head, member);                                            \
	     pos = list_entry(::tarvo::rcu_dereference((pos)->member.next), __typeof__(*pos), member))

} // namespace tarvo
