// What the resizable hash table of the core library uses of the workqueue:
// its deferred resize has a work record of its own until it moves to work
// items. Weak references: absent (host programs without a worker), the
// table resizes only synchronously.
#pragma once

namespace tarvo {

struct rht_work;

// Queuing returns false when the record was already pending; cancel waits
// until it is neither pending nor running and returns whether it was pending.
__attribute__((weak)) bool rht_queue_work(rht_work* work);
__attribute__((weak)) bool rht_cancel_work_sync(rht_work* work);

} // namespace tarvo
