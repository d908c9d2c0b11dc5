// Simple wait queues: tasks queued in arrival order, woken one at a time.
#include <tarvo/errno.h>
#include <tarvo/swait.h>

#include "wait_links.h"

namespace tarvo {

static swait_entry* first_waiter(swait_queue_head* q)
{
	return list_entry(q->task_list.next, swait_entry, link);
}

void swake_up_locked(swait_queue_head* q, int wake_flags)
{
	if (list_empty(&q->task_list))
		return;
	swait_entry* curr = first_waiter(q);
	(void)task_wake_up(curr->task, TASK_NORMAL, wake_flags);
	waiter_unlink_careful(&curr->link);
}

void swake_up_one(swait_queue_head* q)
{
	SpinIrqSaveGuard guard(q->lock);
	swake_up_locked(q, 0);
}

// The waiters move to a private list first, so that the lock can be dropped
// between wake-ups: interrupts stay off for one wake-up at a time. Callable
// with interrupts off (a quiescent-state report from the scheduler wakes
// the expedited grace period's waiter): they are left as found.
void swake_up_all(swait_queue_head* q)
{
	list_links pending;
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	INIT_LIST_HEAD(&pending);
	list_splice_init(&q->task_list, &pending);
	while (!list_empty(&pending)) {
		swait_entry* curr = list_entry(pending.next, swait_entry, link);
		(void)wake_up_state(curr->task, TASK_NORMAL);
		waiter_unlink_careful(&curr->link);
		if (list_empty(&pending))
			break;
		spin_unlock_irqrestore(&q->lock, flags);
		spin_lock_irqsave(&q->lock, flags);
	}
	spin_unlock_irqrestore(&q->lock, flags);
}

// Lock held.
static void swait_enqueue(swait_queue_head* q, swait_entry* wait)
{
	wait->task = get_current();
	if (list_empty(&wait->link))
		list_add_tail(&wait->link, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head* q, swait_entry* wait, unsigned int state)
{
	SpinIrqSaveGuard guard(q->lock);
	swait_enqueue(q, wait);
	set_current_state(state);
}

long prepare_to_swait_event(swait_queue_head* q, swait_entry* wait, unsigned int state)
{
	SpinIrqSaveGuard guard(q->lock);
	if (signal_pending_state(state, get_current())) {
		list_del_init(&wait->link);
		return -ERESTARTSYS;
	}
	swait_enqueue(q, wait);
	set_current_state(state);
	return 0;
}

void finish_swait(swait_queue_head* q, swait_entry* wait)
{
	__set_current_state(TASK_RUNNING);
	if (waiter_unlinked_careful(&wait->link))
		return;
	SpinIrqSaveGuard guard(q->lock);
	list_del_init(&wait->link);
}

} // namespace tarvo
