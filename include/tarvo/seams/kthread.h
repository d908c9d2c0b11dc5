// What the interrupt and time cores use of process-subsystem services that
// do not exist yet: work items run by a worker (affinity notifiers, clock
// re-checks) and the CPU hot-plug read lock.
//
// The functions are weak references. Without a worker, affinity
// notifications are not delivered.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct cpumask;

// A work item run later in process context by a worker on this CPU.
// Queuing returns false when the item was already pending; cancel waits
// until it is neither pending nor running and returns whether it was pending.
struct deferred_work {
	list_links entry;
	unsigned long pending; // bit 0: queued, not yet run
	void (*func)(deferred_work* work);
};
__attribute__((weak)) bool deferred_work_queue(deferred_work* work);
__attribute__((weak)) bool deferred_work_cancel_sync(deferred_work* work);

// CPU hot-plug: hold off CPUs coming and going.
__attribute__((weak)) void cpus_read_lock();
__attribute__((weak)) void cpus_read_unlock();

} // namespace tarvo
