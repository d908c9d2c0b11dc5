// Light-weight FIFO queue: producers push onto a lock-free list without a
// lock; consumers, serialised by the queue's spinlock, pop from a ready
// chain that is refilled (reversed into FIFO order) from the pushed nodes.
#pragma once

#include <tarvo/llist.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct lwq_node {
	llist_link node;
};

struct lwq {
	spinlock_t lock;   // serialises consumers
	llist_link* ready; // consumer side, FIFO order; LWQ_REFILLING during a refill (lock)
	llist_anchor new_nodes; // producers push here
};

// Marks the ready chain as being refilled, so that the lock-free empty
// test never sees an empty queue while nodes move from new to ready.
#define LWQ_REFILLING (reinterpret_cast<::tarvo::llist_link*>(1UL))

inline void lwq_init(lwq* q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_nodes);
}

[[nodiscard]] inline bool lwq_empty(lwq* q)
{
	return smp_load_acquire(&q->ready) == nullptr && llist_empty(&q->new_nodes);
}

// True when the queue was empty before.
inline bool lwq_enqueue(lwq_node* n, lwq* q)
{
	return llist_add(&n->node, &q->new_nodes) && smp_load_acquire(&q->ready) == nullptr;
}

[[nodiscard]] llist_link* __lwq_dequeue(lwq* q);
[[nodiscard]] llist_link* lwq_dequeue_all(lwq* q);

#define lwq_dequeue(q, type, member)                                               \
	({                                                                         \
		::tarvo::llist_link* _n = ::tarvo::__lwq_dequeue(q);               \
		_n ? entry_of(_n, type, member.node) : nullptr;                    \
	})

} // namespace tarvo
