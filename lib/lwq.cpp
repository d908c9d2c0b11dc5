// Light-weight queue consumers.
#include <tarvo/lwq.h>

namespace tarvo {

llist_link* __lwq_dequeue(lwq* q)
{
	if (lwq_empty(q))
		return nullptr;
	SpinGuard guard(q->lock);
	llist_link* this_node = q->ready;
	if (!this_node && !llist_empty(&q->new_nodes)) {
		// Seen as non-empty while the pushed nodes move over.
		smp_store_release(&q->ready, LWQ_REFILLING);
		this_node = llist_reverse_order(llist_del_all(&q->new_nodes));
	}
	smp_store_release(&q->ready, this_node ? this_node->next : nullptr);
	return this_node;
}

llist_link* lwq_dequeue_all(lwq* q)
{
	if (lwq_empty(q))
		return nullptr;
	llist_link* ready;
	llist_link* pushed;
	{
		SpinGuard guard(q->lock);
		ready = q->ready;
		smp_store_release(&q->ready, static_cast<llist_link*>(nullptr));
		pushed = llist_del_all(&q->new_nodes);
	}
	pushed = llist_reverse_order(pushed);
	if (!ready)
		return pushed;
	llist_link* last = ready;
	while (last->next)
		last = last->next;
	last->next = pushed;
	return ready;
}

} // namespace tarvo
