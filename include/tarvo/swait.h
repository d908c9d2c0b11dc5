// Simple wait queues: a locked list of waiting tasks with no callbacks.
//
// Wake-ups always end the first waiter (or each in turn); a waiter joins at
// the tail. The lock is only ever taken with interrupts disabled, and never
// held across more than one wake-up by swake_up_all.
#pragma once

#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct swait_queue_head {
	spinlock_t lock;       // interrupts disabled while held
	list_links task_list; // swait_entry records, in arrival order; lock
};

struct swait_entry {
	task_struct* task;
	list_links link; // self-linked when on no queue
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.task_list) }

inline void __init_swait_queue_head(swait_queue_head* q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

inline void init_swait_entry(swait_entry* wait)
{
	wait->task = get_current();
	INIT_LIST_HEAD(&wait->link);
}

// Caller holds the lock: wakes and unlinks the first waiter, if any.
void swake_up_locked(swait_queue_head* q, int wake_flags);
void swake_up_one(swait_queue_head* q);
void swake_up_all(swait_queue_head* q);

void prepare_to_swait_exclusive(swait_queue_head* q, swait_entry* wait, unsigned int state);
// 0, or -ERESTARTSYS (entry left unlinked) when a signal that `state` sees is pending.
[[nodiscard]] long prepare_to_swait_event(swait_queue_head* q, swait_entry* wait, unsigned int state);
void finish_swait(swait_queue_head* q, swait_entry* wait);

} // namespace tarvo
