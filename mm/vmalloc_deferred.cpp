// vfree from interrupt context: the area trees' locks are taken with
// interrupts on, so an interrupt that freed an area at once could spin on
// a lock its own CPU holds. Such frees are queued per CPU instead, linked
// through the first bytes of the areas themselves (nobody reads them any
// more), and a work item on that CPU frees them in process context.
#include <tarvo/bug.h>
#include <tarvo/hardirq.h>
#include <tarvo/llist.h>
#include <tarvo/percpu.h>
#include <tarvo/smp.h>
#include <tarvo/vmalloc.h>
#include <tarvo/workqueue.h>

#include "vmalloc_internal.h"

namespace tarvo {

namespace {

struct deferred_vfree {
	llist_anchor list; // areas waiting; pushed lock-free, taken whole by `work`
	work_item work;
};

deferred_vfree deferred_vfrees[NR_CPUS];

void deferred_vfree_work(work_item* work)
{
	deferred_vfree* d = entry_of(work, deferred_vfree, work);
	llist_link* pos;
	llist_link* next;
	llist_for_each_safe(pos, next, llist_del_all(&d->list))
		vfree(pos);
}

} // namespace

void vfree_deferred_init()
{
	for (auto& d : deferred_vfrees) {
		init_llist_head(&d.list);
		INIT_WORK(&d.work, deferred_vfree_work);
	}
}

void vfree_deferred(const void* addr)
{
	// Interrupt context: this CPU stays put until the push and the queueing
	// are done.
	unsigned int cpu = smp_processor_id();
	deferred_vfree* d = &deferred_vfrees[cpu];
	auto* link = static_cast<llist_link*>(const_cast<void*>(addr));
	if (llist_add(link, &d->list))
		schedule_work_on(static_cast<int>(cpu), &d->work);
}

void vfree_deferred_flush()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) flush_work(&deferred_vfrees[cpu].work);
}

} // namespace tarvo
