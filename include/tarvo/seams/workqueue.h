// Workqueues, which do not exist yet: work items run later in process
// context by a worker. Weak references: absent, callers do without the
// deferred work (the hash table resizes only synchronously, affinity
// notifications are not delivered, the overcommit batch change folds the
// counters on this CPU only).
#pragma once

#include <tarvo/list.h>

namespace tarvo {

struct rht_work;
struct work_struct;

// A work item on this CPU's worker. Queuing returns false when the item was
// already pending; cancel waits until it is neither pending nor running and
// returns whether it was pending.
struct deferred_work {
	list_links entry;
	unsigned long pending; // bit 0: queued, not yet run
	void (*func)(deferred_work* work);
};
__attribute__((weak)) bool deferred_work_queue(deferred_work* work);
__attribute__((weak)) bool deferred_work_cancel_sync(deferred_work* work);

// The system workqueue as the resizable hash table uses it: the same
// contract, for its own work record.
__attribute__((weak)) bool rht_queue_work(rht_work* work);
__attribute__((weak)) bool rht_cancel_work_sync(rht_work* work);

// Runs fn on every online CPU and waits for all; 0 or -ENOMEM.
__attribute__((weak)) int wq_run_on_each_cpu(void (*fn)(work_struct* work));

} // namespace tarvo
