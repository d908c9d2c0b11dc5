// Kthread workers in the image: order, refused double queueing, delayed
// items, flushing a running item, and cancel holding off an item that
// queues itself again.
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread_worker.h>
#include <tarvo/sched.h>

#include "ktest.h"

namespace tarvo {
namespace {

struct test_item {
	kthread_delayed_item dw;
	int id;
	int runs;
	bool requeue;	  // queues itself again from its own run
	completion* gate; // waited for in each run
};

int order[8];
int order_next;
kthread_worker_rec* test_worker;

void item_fn(kthread_work_item* work)
{
	auto* ti = entry_of(entry_of(work, kthread_delayed_item, work), test_item, dw);
	if (ti->gate)
		wait_for_completion(ti->gate);
	ti->runs++;
	if (order_next < 8)
		order[order_next++] = ti->id;
	if (ti->requeue)
		(void)kthread_queue_work(test_worker, work);
}

void item_init(test_item* ti, int id)
{
	*ti = test_item{};
	kthread_init_delayed_work(&ti->dw, item_fn);
	ti->id = id;
}

} // namespace

KTEST(wq_kthread_worker)
{
	kthread_worker_rec* w = kthread_create_worker(0, "ktest_kworker");
	KEXPECT(!IS_ERR(w));
	test_worker = w;
	test_item a, b, c;
	item_init(&a, 1);
	item_init(&b, 2);
	item_init(&c, 3);
	order_next = 0;

	// In queueing order; a second queueing of a queued item is refused.
	completion gate;
	init_completion(&gate);
	a.gate = &gate;
	KEXPECT(kthread_queue_work(w, &a.dw.work));
	KEXPECT(kthread_queue_work(w, &b.dw.work));
	KEXPECT(!kthread_queue_work(w, &b.dw.work));
	KEXPECT(kthread_queue_work(w, &c.dw.work));
	complete_all(&gate);
	kthread_flush_worker(w);
	KEXPECT(order_next == 3 && order[0] == 1 && order[1] == 2 && order[2] == 3);
	KEXPECT(b.runs == 1);

	// Flushing an idle item returns at once.
	kthread_flush_work(&b.dw.work);

	// mod on a never-queued item queues it (false); delay 0 runs at once.
	test_item d;
	item_init(&d, 4);
	KEXPECT(!kthread_mod_delayed_work(w, &d.dw, 0));
	kthread_flush_work(&d.dw.work);
	KEXPECT(d.runs == 1);
	// A pending delayed item is taken back (true) and never runs.
	KEXPECT(kthread_queue_delayed_work(w, &d.dw, 100));
	KEXPECT(kthread_mod_delayed_work(w, &d.dw, 100));
	KEXPECT(kthread_cancel_delayed_work_sync(&d.dw));
	schedule_timeout_uninterruptible(2);
	KEXPECT(d.runs == 1);
	// A short delay runs it.
	KEXPECT(kthread_queue_delayed_work(w, &d.dw, 2));
	schedule_timeout_uninterruptible(5);
	kthread_flush_work(&d.dw.work);
	KEXPECT(d.runs == 2);

	// Cancelling a running item that requeues itself: the requeue is
	// refused while the cancel waits, and the cancel waits for the run.
	completion gate2;
	init_completion(&gate2);
	test_item e;
	item_init(&e, 5);
	e.gate = &gate2;
	e.requeue = true;
	KEXPECT(kthread_queue_work(w, &e.dw.work));
	schedule_timeout_uninterruptible(2); // it is running, blocked on the gate
	complete_all(&gate2);
	KEXPECT(!kthread_cancel_work_sync(&e.dw.work)); // was running, not queued
	KEXPECT(e.runs == 1);
	KEXPECT(list_empty(&e.dw.work.link));
	kthread_flush_worker(w);
	KEXPECT(e.runs == 1);

	kthread_destroy_worker(w);
}

} // namespace tarvo
