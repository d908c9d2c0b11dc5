// The resizable hash table's use of the system workqueue, which is not
// written yet (the workqueue itself exists, <tarvo/workqueue.h>): its own
// work record queued for the deferred resize, and the cancel at
// destruction. Weak references: absent, no background resize runs
// (inserts still rehash synchronously).
#pragma once

namespace tarvo {

struct rht_work;

// Queuing returns false when the item was already pending; cancel waits
// until it is neither pending nor running and returns whether it was
// pending.
__attribute__((weak)) bool rht_queue_work(rht_work* work);
__attribute__((weak)) bool rht_cancel_work_sync(rht_work* work);

} // namespace tarvo
