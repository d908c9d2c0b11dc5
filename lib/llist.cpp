// Lock-free list updates. Every head update is a full-barrier exchange, so
// a consumer sees a node's contents as they were written before its push.
#include <tarvo/llist.h>

namespace tarvo {

bool llist_add_batch(llist_link* new_first, llist_link* new_last, llist_anchor* head)
{
	llist_link* first = READ_ONCE(head->first);
	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));
	return !first;
}

llist_link* llist_del_first(llist_anchor* head)
{
	llist_link* entry = smp_load_acquire(&head->first);
	while (entry) {
		if (try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)))
			return entry;
	}
	return nullptr;
}

bool llist_del_first_this(llist_anchor* head, llist_link* node)
{
	llist_link* entry = smp_load_acquire(&head->first);
	while (entry == node) {
		if (try_cmpxchg(&head->first, &entry, READ_ONCE(node->next)))
			return true;
	}
	return false;
}

llist_link* llist_reverse_order(llist_link* first)
{
	llist_link* reversed = nullptr;
	while (first) {
		llist_link* next = first->next;
		first->next = reversed;
		reversed = first;
		first = next;
	}
	return reversed;
}

} // namespace tarvo
