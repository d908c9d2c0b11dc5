// The resizable hash table's deferred resize runs on the system workqueue.
#include <tarvo/rhashtable-services.h>
#include <tarvo/workqueue.h>

namespace tarvo {

bool rht_queue_work(rht_work* work) { return queue_work(system_wq, &work->item); }

bool rht_cancel_work_sync(rht_work* work) { return cancel_work_sync(&work->item); }

} // namespace tarvo
