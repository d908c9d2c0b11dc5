// Wait queues: adding and removing waiters, preparing to sleep, and the wake
// walk that calls each waiter's callback.
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/wait.h>

#include "wait_links.h"

namespace tarvo {

// Key of the wake-up that precedes freeing a polled queue: hang-up plus the
// queue-being-freed bit.
static constexpr unsigned long POLLFREE_KEY = 0x10 | 0x4000;

void __init_waitqueue_head(waitqueue_head* wq_head, const char*, void*)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(wait_entry* wq_entry, unsigned int flags)
{
	init_waitqueue_func_entry(wq_entry, autoremove_wake_function, get_current());
	wq_entry->flags = flags;
}

// Non-exclusive and priority entries: after the last priority entry.
static void add_entry_front(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	list_links* after = &wq_head->head;
	for (list_links* pos = wq_head->head.next; pos != &wq_head->head; pos = pos->next) {
		if (!(list_entry(pos, wait_entry, link)->flags & WQ_FLAG_PRIORITY))
			break;
		after = pos;
	}
	list_add(&wq_entry->link, after);
}

static void add_entry_tail(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	list_add_tail(&wq_entry->link, &wq_head->head);
}

void add_wait_queue(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(wq_head->lock);
	add_entry_front(wq_head, wq_entry);
}

void add_wait_queue_exclusive(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(wq_head->lock);
	add_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	SpinIrqSaveGuard guard(wq_head->lock);
	add_entry_front(wq_head, wq_entry);
}

void remove_wait_queue(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	SpinIrqSaveGuard guard(wq_head->lock);
	list_del(&wq_entry->link);
}

void prepare_to_wait(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(wq_head->lock);
	if (list_empty(&wq_entry->link))
		add_entry_front(wq_head, wq_entry);
	set_current_state(state);
}

bool prepare_to_wait_exclusive(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state)
{
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(wq_head->lock);
	if (list_empty(&wq_entry->link)) {
		was_empty = list_empty(&wq_head->head);
		add_entry_tail(wq_head, wq_entry);
	}
	set_current_state(state);
	return was_empty;
}

long prepare_to_wait_event(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state)
{
	SpinIrqSaveGuard guard(wq_head->lock);
	if (signal_pending_state(state, get_current())) {
		// The entry may have been woken and unlinked already; either way it
		// leaves unlinked, so that the caller's finish_wait takes no lock.
		list_del_init(&wq_entry->link);
		return -ERESTARTSYS;
	}
	if (list_empty(&wq_entry->link)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			add_entry_tail(wq_head, wq_entry);
		else
			add_entry_front(wq_head, wq_entry);
	}
	set_current_state(state);
	return 0;
}

void finish_wait(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	__set_current_state(TASK_RUNNING);
	if (waiter_unlinked_careful(&wq_entry->link))
		return;
	SpinIrqSaveGuard guard(wq_head->lock);
	list_del_init(&wq_entry->link);
}

int default_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void*)
{
	return task_wake_up(static_cast<task_struct*>(wq_entry->private_), mode, wake_flags);
}

int autoremove_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key)
{
	int woken = default_wake_function(wq_entry, mode, wake_flags, key);
	if (woken)
		waiter_unlink_careful(&wq_entry->link);
	return woken;
}

int woken_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key)
{
	// Pairs with the barrier in wait_woken: the waiter either sees WOKEN or
	// is seen sleeping by the wake-up below.
	smp_mb();
	__atomic_fetch_or(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	return default_wake_function(wq_entry, mode, wake_flags, key);
}

// There are no kernel threads yet, so no thread can be asked to stop or park
// while it waits here.
long wait_woken(wait_entry* wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_fetch_and(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

// The wake walk, lock held. The next entry is read before the callback runs,
// since an auto-removing callback unlinks the current one; the exclusive flag
// is read before it too, since a woken waiter may reuse its entry at once.
static int wake_walk(waitqueue_head* wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void* key)
{
	list_links* pos = wq_head->head.next;
	while (pos != &wq_head->head) {
		list_links* next = pos->next;
		wait_entry* curr = list_entry(pos, wait_entry, link);
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0)
			break;
		pos = next;
	}
	return nr_exclusive;
}

static int wake_up_with(waitqueue_head* wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void* key)
{
	SpinIrqSaveGuard guard(wq_head->lock);
	return nr_exclusive - wake_walk(wq_head, mode, nr_exclusive, wake_flags, key);
}

int __wake_up(waitqueue_head* wq_head, unsigned int mode, int nr_exclusive, void* key)
{
	return wake_up_with(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(waitqueue_head* wq_head, unsigned int mode, void* key)
{
	(void)wake_up_with(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_sync_key(waitqueue_head* wq_head, unsigned int mode, void* key)
{
	if (!wq_head)
		return;
	(void)wake_up_with(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(waitqueue_head* wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

void __wake_up_locked(waitqueue_head* wq_head, unsigned int mode, int nr)
{
	(void)wake_walk(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(waitqueue_head* wq_head, unsigned int mode, void* key)
{
	(void)wake_walk(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(waitqueue_head* wq_head, unsigned int mode, void* key)
{
	(void)wake_walk(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_pollfree(waitqueue_head* wq_head)
{
	(void)__wake_up(wq_head, TASK_NORMAL, 0, reinterpret_cast<void*>(POLLFREE_KEY));
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

// The head's lock is held on entry and on return; `unlock`/`lock` drop and
// retake it the caller's way around the sleep.
template <typename Unlock, typename Lock>
static int wait_intr_once(waitqueue_head* wq_head, wait_entry* wq_entry, Unlock unlock, Lock lock)
{
	if (list_empty(&wq_entry->link))
		add_entry_tail(wq_head, wq_entry);
	set_current_state(TASK_INTERRUPTIBLE);
	if (task_signal_pending(get_current()))
		return -ERESTARTSYS;
	unlock(&wq_head->lock);
	schedule();
	lock(&wq_head->lock);
	return 0;
}

int do_wait_intr(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	return wait_intr_once(wq_head, wq_entry, spin_unlock, spin_lock);
}

int do_wait_intr_irq(waitqueue_head* wq_head, wait_entry* wq_entry)
{
	return wait_intr_once(wq_head, wq_entry, spin_unlock_irq, spin_lock_irq);
}

} // namespace tarvo
