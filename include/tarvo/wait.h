// Wait queues: a locked list of waiters, each with a wake-up callback.
//
// A waiter embeds a `wait_entry` (usually on its stack), puts it on the
// queue of the thing it waits for, sets its task state, tests its condition
// and sleeps; a waker changes the condition and walks the queue, calling each
// entry's callback. Exclusive waiters count against the number a wake-up
// may end, so that one freed resource wakes one of them, not all.
//
// Lifetime: an entry is either unlinked (its node points to itself) or on
// exactly one queue; it must be off the queue (finish_wait or
// remove_wait_queue) before its storage goes. Auto-removing callbacks unlink
// the entry when they wake its task, so finish_wait usually takes no lock.
#pragma once

#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct wait_entry;

// Wake callback: negative stops the walk, 0 means not woken (or not
// interested in this key), positive means the entry's waiter was woken.
using wait_queue_func_t = int (*)(wait_entry* entry, unsigned int mode, int wake_flags, void* key);

// wait_entry flags.
constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01; // counts against the exclusive wake-ups
constexpr unsigned int WQ_FLAG_WOKEN = 0x02;	 // set by woken_wake_function
constexpr unsigned int WQ_FLAG_PRIORITY = 0x10;	 // queued ahead of the others; always with exclusive

struct wait_entry {
	unsigned int flags;
	void* private_; // the waiting task, or the callback's data
	wait_queue_func_t func;
	list_links link; // guarded by the queue head's lock; self-linked when on no queue
};

// One per thing that can be waited for; embedded in its owner.
struct waitqueue_head {
	spinlock_t lock; // taken with interrupts saved for every list change
	// Priority entries first (in the order added), then the others:
	// non-exclusive ones at the front of that part, exclusive ones at the tail.
	list_links head;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) ::tarvo::waitqueue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// `name` and `key` identify the lock class elsewhere; this system does not use them.
void __init_waitqueue_head(waitqueue_head* wq_head, const char* name, void* key);
inline void init_waitqueue_head(waitqueue_head* wq_head) { __init_waitqueue_head(wq_head, nullptr, nullptr); }

// An entry for the current task with the auto-removing callback.
void init_wait_entry(wait_entry* wq_entry, unsigned int flags);

// An entry for `task` (or callback data) with the given callback.
inline void init_waitqueue_func_entry(wait_entry* wq_entry, wait_queue_func_t func, void* data)
{
	wq_entry->flags = 0;
	wq_entry->private_ = data;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->link);
}

// A queue is active while it has entries. Read without the lock: a waker
// that changed its condition issues a full barrier before testing.
[[nodiscard]] inline bool waitqueue_active(const waitqueue_head* wq_head) { return !list_empty(&wq_head->head); }

void add_wait_queue(waitqueue_head* wq_head, wait_entry* wq_entry);
void add_wait_queue_exclusive(waitqueue_head* wq_head, wait_entry* wq_entry);
void add_wait_queue_priority(waitqueue_head* wq_head, wait_entry* wq_entry);
void remove_wait_queue(waitqueue_head* wq_head, wait_entry* wq_entry);

void prepare_to_wait(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state);
// True when the queue was empty before this entry joined it.
bool prepare_to_wait_exclusive(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state);
// 0, or -ERESTARTSYS (entry left unlinked) when a signal that `state` sees is pending.
[[nodiscard]] long prepare_to_wait_event(waitqueue_head* wq_head, wait_entry* wq_entry, unsigned int state);
void finish_wait(waitqueue_head* wq_head, wait_entry* wq_entry);

int default_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key);
int autoremove_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key);
int woken_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key);
long wait_woken(wait_entry* wq_entry, unsigned int mode, long timeout);

// Wake-ups; nr_exclusive 0 (or less) wakes every waiter. __wake_up returns
// the number of exclusive waiters woken.
int __wake_up(waitqueue_head* wq_head, unsigned int mode, int nr_exclusive, void* key);
void __wake_up_on_current_cpu(waitqueue_head* wq_head, unsigned int mode, void* key);
void __wake_up_sync_key(waitqueue_head* wq_head, unsigned int mode, void* key);
void __wake_up_sync(waitqueue_head* wq_head, unsigned int mode);
// The caller holds the head's lock.
void __wake_up_locked(waitqueue_head* wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(waitqueue_head* wq_head, unsigned int mode, void* key);
void __wake_up_locked_sync_key(waitqueue_head* wq_head, unsigned int mode, void* key);
// Wakes everyone before the queue's storage goes; warns when waiters remain.
void __wake_up_pollfree(waitqueue_head* wq_head);

inline void wake_up(waitqueue_head* q) { (void)__wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(waitqueue_head* q, int nr) { (void)__wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(waitqueue_head* q) { (void)__wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(waitqueue_head* q) { (void)__wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(waitqueue_head* q) { (void)__wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }
inline void wake_up_locked(waitqueue_head* q) { __wake_up_locked(q, TASK_NORMAL, 1); }

// Called with the head's lock held (plain, or with interrupts disabled for
// the _irq form): sleep once interruptibly; -ERESTARTSYS (lock still held)
// when a signal is pending, else 0 with the lock retaken.
int do_wait_intr(waitqueue_head* wq_head, wait_entry* wq_entry);
int do_wait_intr_irq(waitqueue_head* wq_head, wait_entry* wq_entry);

// Sleeps on `wq_head` in `state` until `condition()` holds, re-testing it
// after every wake-up. Untimed: 0, or -ERESTARTSYS when a signal that the
// state sees comes first. Timed: the ticks left (at least 1) when the
// condition held, 0 when the time ran out first, or -ERESTARTSYS.
template <typename Condition>
long __wait_event(waitqueue_head* wq_head, Condition condition, unsigned int state, bool timed, long timeout)
{
	long ret = timed ? timeout : 0;
	// The condition counts as met, or the wait as over, at the time-out.
	auto done = [&] {
		bool met = condition();
		if (met && timed && ret == 0)
			ret = 1;
		return met || (timed && ret == 0);
	};
	if (done())
		return ret;
	wait_entry entry;
	init_wait_entry(&entry, 0);
	for (;;) {
		long interrupted = prepare_to_wait_event(wq_head, &entry, state);
		if (done())
			break;
		if (interrupted)
			return interrupted; // the entry is unlinked already
		if (timed)
			ret = schedule_timeout(ret);
		else
			schedule();
	}
	finish_wait(wq_head, &entry);
	return ret;
}

template <typename Condition>
void wait_event(waitqueue_head& wq_head, Condition condition)
{
	(void)__wait_event(&wq_head, condition, TASK_UNINTERRUPTIBLE, false, 0);
}
template <typename Condition>
long wait_event_timeout(waitqueue_head& wq_head, Condition condition, long timeout)
{
	return __wait_event(&wq_head, condition, TASK_UNINTERRUPTIBLE, true, timeout);
}
template <typename Condition>
[[nodiscard]] int wait_event_interruptible(waitqueue_head& wq_head, Condition condition)
{
	return static_cast<int>(__wait_event(&wq_head, condition, TASK_INTERRUPTIBLE, false, 0));
}
template <typename Condition>
[[nodiscard]] long wait_event_interruptible_timeout(waitqueue_head& wq_head, Condition condition, long timeout)
{
	return __wait_event(&wq_head, condition, TASK_INTERRUPTIBLE, true, timeout);
}
template <typename Condition>
[[nodiscard]] int wait_event_killable(waitqueue_head& wq_head, Condition condition)
{
	return static_cast<int>(__wait_event(&wq_head, condition, TASK_KILLABLE, false, 0));
}
template <typename Condition>
[[nodiscard]] long wait_event_killable_timeout(waitqueue_head& wq_head, Condition condition, long timeout)
{
	return __wait_event(&wq_head, condition, TASK_KILLABLE, true, timeout);
}

} // namespace tarvo
