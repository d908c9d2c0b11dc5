// What the resizable hash table needs from other subsystems beside those in
// <tarvo/lib_services.h>: a work item on the system workqueue for the
// deferred resize, and a sleeping lock for the resize.
//
// The owners provide these (random generator, workqueues, scheduler). They
// are referred to weakly so that an image without them still links: without
// a random source the seed is drawn from a local generator, without a
// workqueue no background resize runs (inserts still rehash synchronously),
// and without a scheduler nothing yields.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/lib_services.h>
#include <tarvo/list.h>
#include <tarvo/seams/workqueue.h>
#include <asm/processor.h>

namespace tarvo {

// A deferred call: func runs once in process context after rht_queue_work().
struct rht_work {
	void (*func)(rht_work* work);
	unsigned long pending; // set while queued and not yet started
	list_links entry;      // the runner's queue
};

// The system workqueue runs it: <tarvo/seams/workqueue.h>.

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
