// What the resizable hash table needs from other subsystems beside those in
// <tarvo/lib_services.h>: a work item on the system workqueue for the
// deferred resize, and a sleeping lock for the resize.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/lib_services.h>
#include <tarvo/list.h>
#include <tarvo/workqueue.h>
#include <asm/processor.h>

namespace tarvo {

// A deferred call: func runs once in process context after rht_queue_work().
// In the kernel the system workqueue runs it through `item`; host programs
// run it themselves and keep their queue state in `pending` and `entry`.
struct rht_work {
	void (*func)(rht_work* work);
	unsigned long pending; // set while queued and not yet started
	list_links entry;      // the runner's queue
	work_item item;
};

inline void rht_work_run(work_item* item)
{
	rht_work* work = entry_of(item, rht_work, item);
	work->func(work);
}

// Queuing returns false when the record was already pending; cancel waits
// until it is neither pending nor running and returns whether it was pending.
bool rht_queue_work(rht_work* work);
bool rht_cancel_work_sync(rht_work* work);

// Sleeping exclusion for the resize and destruction: waiters yield until
// the holder is done. Never taken with interrupts off.
struct rht_mutex {
	int locked;
};

inline void rht_mutex_lock(rht_mutex* m)
{
	while (__atomic_exchange_n(&m->locked, 1, __ATOMIC_ACQUIRE))
		cond_resched();
}

inline void rht_mutex_unlock(rht_mutex* m) { __atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE); }

} // namespace tarvo
