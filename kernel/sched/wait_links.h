// Unlinking a waiter's node so that the waiter may test, without the queue's
// lock, whether a waker is done with it.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/list.h>

namespace tarvo {

// Queued unless the node points to itself both ways. The waker self-links
// with a release store last, so seeing both words self-linked means it no
// longer touches the node (which may live on the waiter's stack).
inline bool waiter_unlinked_careful(const list_links* node)
{
	const list_links* next = smp_load_acquire(&node->next);
	return next == node && READ_ONCE(node->prev) == node;
}

// Queue lock held.
inline void waiter_unlink_careful(list_links* node)
{
	__list_del_entry(node);
	WRITE_ONCE(node->prev, node);
	smp_store_release(&node->next, node);
}

} // namespace tarvo
