// Work items for host tests that do not link the workqueue (the interrupt
// and time cores queue a few): an item runs at once in the queueing thread.
// Tests of the workqueue itself link its sources, whose definitions take
// the place of these.
#include <tarvo/workqueue.h>

namespace tarvo {

workqueue* system_wq;
workqueue* system_percpu_wq;
workqueue* system_unbound_wq;

bool queue_work_on(int, workqueue*, work_item* work)
{
	work->func(work);
	return true;
}

// Nothing is ever left pending.
bool cancel_work_sync(work_item*) { return false; }
bool flush_work(work_item*) { return false; }

// No bottom-half items exist.
void wq_softirq_run(int) {}

} // namespace tarvo
