// Workqueues in the image, run by the first process at the end of start-up:
// queue/flush/cancel/disable/enable tables, serialisation by max_active 1
// and the order of an ordered workqueue, seventeen concurrent flushers,
// the rescuer when workers cannot be made, CPU-intensive marking, and the
// dump format.
#include <tarvo/completion.h>
#include <tarvo/delay.h>
#include <tarvo/jiffies.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/err.h>
#include <tarvo/interrupt.h>
#include <tarvo/string.h>
#include <tarvo/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "ktest.h"

namespace tarvo {
namespace {

struct counted_work {
	work_item work;
	int runs;
	int sleep_ticks; // blocks this long in each run
	completion* gate; // waits for it in each run, when set
};

void counted_fn(work_item* work)
{
	auto* cw = entry_of(work, counted_work, work);
	if (cw->gate)
		wait_for_completion(cw->gate);
	if (cw->sleep_ticks)
		schedule_timeout_uninterruptible(cw->sleep_ticks);
	cw->runs++;
}

void counted_init(counted_work* cw)
{
	*cw = counted_work{};
	INIT_WORK(&cw->work, counted_fn);
}

} // namespace

// One row per step on one item: the operation, its result, the runs seen
// after a flush, and whether the item is disabled afterwards.
KTEST(wq_queue_cancel_table)
{
	enum op { QUEUE, FLUSH, CANCEL, CANCEL_SYNC, DISABLE, DISABLE_SYNC, ENABLE };
	struct row {
		op what;
		bool result;
		int runs;
	};
	static const row rows[] = {
		{ FLUSH, false, 0 },	    // idle: nothing to wait for
		{ QUEUE, true, 0 },	    //
		{ QUEUE, false, 0 },	    // already pending
		{ FLUSH, true, 1 },	    // waited for the run
		{ QUEUE, true, 1 },	    //
		{ CANCEL, true, 1 },	    // taken back before it ran
		{ FLUSH, false, 1 },	    // neither queued nor running
		{ DISABLE_SYNC, false, 1 }, //
		{ QUEUE, false, 1 },	    // disabled: refused, pending bit clear
		{ DISABLE, false, 1 },	    // count 2
		{ ENABLE, false, 1 },	    // count 1: still disabled
		{ QUEUE, false, 1 },	    //
		{ ENABLE, true, 1 },	    // count 0
		{ ENABLE, true, 1 },	    // underflow: warned, still 0
		{ QUEUE, true, 1 },	    //
		{ CANCEL_SYNC, true, 1 },   // leaves it enabled
		{ QUEUE, true, 1 },	    //
		{ FLUSH, true, 2 },	    //
	};
	counted_work cw;
	counted_init(&cw);
	int line = 0;
	for (const row& r : rows) {
		bool got = false;
		switch (r.what) {
		case QUEUE: got = queue_work(system_wq, &cw.work); break;
		case FLUSH: got = flush_work(&cw.work); break;
		case CANCEL: got = cancel_work(&cw.work); break;
		case CANCEL_SYNC: got = cancel_work_sync(&cw.work); break;
		case DISABLE: got = disable_work(&cw.work); break;
		case DISABLE_SYNC: got = disable_work_sync(&cw.work); break;
		case ENABLE: got = enable_work(&cw.work); break;
		}
		if (got != r.result || cw.runs != r.runs)
			pr_err("wq table row %d: result %d runs %d\n", line, got, cw.runs);
		KEXPECT(got == r.result);
		KEXPECT(cw.runs == r.runs);
		// A refused queueing of a disabled item leaves the pending bit clear.
		if (r.what == QUEUE && !r.result && line > 2)
			KEXPECT(!work_pending(&cw.work));
		line++;
	}
	KEXPECT(!work_pending(&cw.work));
}

KTEST(wq_delayed)
{
	delayed_work dw;
	static int runs;
	runs = 0;
	INIT_DELAYED_WORK(&dw, [](work_item*) { runs++; });
	// With a delay only the timer is armed; cancelling it takes it back.
	KEXPECT(queue_delayed_work(system_wq, &dw, 50));
	KEXPECT(timer_pending(&dw.timer));
	KEXPECT(cancel_delayed_work(&dw));
	KEXPECT(!delayed_work_pending(&dw));
	// mod on an idle item queues it (false), on a pending one re-arms (true).
	KEXPECT(!mod_delayed_work(system_wq, &dw, 50));
	KEXPECT(mod_delayed_work(system_wq, &dw, 1));
	KEXPECT(flush_delayed_work(&dw));
	KEXPECT(runs == 1);
	// Delay 0 queues at once.
	KEXPECT(queue_delayed_work(system_wq, &dw, 0));
	KEXPECT(!timer_pending(&dw.timer));
	KEXPECT(flush_delayed_work(&dw));
	KEXPECT(runs == 2);
}

namespace {

constexpr int SERIAL_ITEMS = 8;
int serial_order[SERIAL_ITEMS];
int serial_next;
int serial_running;
int serial_max_running;

struct serial_work {
	work_item work;
	int index;
};

void serial_fn(work_item* work)
{
	auto* sw = entry_of(work, serial_work, work);
	serial_running++;
	if (serial_running > serial_max_running)
		serial_max_running = serial_running;
	schedule_timeout_uninterruptible(1); // blocks: another worker could run
	serial_order[serial_next++] = sw->index;
	serial_running--;
}

void serial_run(workqueue* wq)
{
	serial_work items[SERIAL_ITEMS];
	serial_next = serial_running = serial_max_running = 0;
	for (int i = 0; i < SERIAL_ITEMS; i++) {
		items[i].index = i;
		INIT_WORK(&items[i].work, serial_fn);
		KEXPECT(queue_work(wq, &items[i].work));
	}
	flush_workqueue(wq);
	KEXPECT(serial_next == SERIAL_ITEMS);
	KEXPECT(serial_max_running == 1);
}

} // namespace

KTEST(wq_max_active_one_and_ordered)
{
	workqueue* one = alloc_workqueue("ktest_one", 0, 1);
	KEXPECT(one);
	serial_run(one);
	// On a per-CPU queue the items that waited ran in queueing order too.
	for (int i = 0; i < SERIAL_ITEMS; i++)
		KEXPECT(serial_order[i] == i);
	destroy_workqueue(one);

	workqueue* ordered = alloc_ordered_workqueue("ktest_ordered", 0);
	KEXPECT(ordered);
	serial_run(ordered);
	for (int i = 0; i < SERIAL_ITEMS; i++)
		KEXPECT(serial_order[i] == i);
	destroy_workqueue(ordered);

	// Clamping: 0 takes the default, 1000 the maximum.
	workqueue* dfl = alloc_workqueue("ktest_dfl", 0, 0);
	KEXPECT(dfl->max_active == WQ_DFL_ACTIVE);
	destroy_workqueue(dfl);
	workqueue* big = alloc_workqueue("ktest_big", 0, 1000);
	KEXPECT(big->max_active == WQ_MAX_ACTIVE);
	destroy_workqueue(big);
	workqueue* named = alloc_workqueue("ktest_a_name_of_forty_characters_long_xx", 0, 0);
	KEXPECT(strlen(workqueue_name(named)) == WQ_NAME_LEN - 1);
	destroy_workqueue(named);
}

namespace {

constexpr int FLUSHERS = 17;

struct flusher_arg {
	workqueue* wq;
	counted_work* before; // queued before this flusher started
	bool done_after_before;
	bool queued;
	completion finished;
};

int flusher_main(void* arg)
{
	auto* fa = static_cast<flusher_arg*>(arg);
	counted_work* cw = fa->before;
	KEXPECT(queue_work(fa->wq, &cw->work));
	WRITE_ONCE(fa->queued, true);
	__flush_workqueue(fa->wq);
	fa->done_after_before = cw->runs == 1;
	complete(&fa->finished);
	return 0;
}

} // namespace

// The first item blocks on a gate, so the first flush stays in progress
// while sixteen more flushers arrive: fifteen get colours, the last two
// wait on the overflow list. Everyone returns after its own item ran.
KTEST(wq_seventeen_flushers)
{
	workqueue* wq = alloc_workqueue("ktest_flush", 0, 0);
	completion gate;
	init_completion(&gate);
	static counted_work items[FLUSHERS];
	static flusher_arg args[FLUSHERS];
	for (int i = 0; i < FLUSHERS; i++) {
		counted_init(&items[i]);
		items[i].gate = i == 0 ? &gate : nullptr;
		args[i].wq = wq;
		args[i].before = &items[i];
		args[i].done_after_before = false;
		args[i].queued = false;
		init_completion(&args[i].finished);
	}
	for (int i = 0; i < FLUSHERS; i++) {
		KEXPECT(kernel_thread_create(flusher_main, &args[i], "flusher", 0) > 0);
		// Let it queue and start flushing before the next one comes.
		while (!READ_ONCE(args[i].queued))
			schedule_timeout_uninterruptible(1);
		schedule_timeout_uninterruptible(1);
	}
	unsigned int overflow = wq_flush_overflow_count(wq);
	pr_info("wq flushers: %u on the overflow list\n", overflow);
	KEXPECT(overflow == 2);
	complete_all(&gate);
	for (int i = 0; i < FLUSHERS; i++) {
		wait_for_completion(&args[i].finished);
		KEXPECT(args[i].done_after_before);
	}
	destroy_workqueue(wq);
}

// Worker creation fails: the items of a memory-reclaim workqueue are run by
// its rescuer once the mayday timer summons it.
KTEST(wq_rescuer)
{
	workqueue* wq = alloc_workqueue("ktest_reclaim", WQ_MEM_RECLAIM, 0);
	KEXPECT(wq && wq->rescuer);
	// Keep every worker of this CPU's pool busy, so the pool needs a new one.
	completion gate;
	init_completion(&gate);
	wq_worker_pool* pool = cpu_pool(0, 0);
	static counted_work blockers[8];
	int idle = pool->idle_count;
	for (int i = 0; i < idle; i++) {
		counted_init(&blockers[i]);
		blockers[i].gate = &gate;
		KEXPECT(queue_work(system_wq, &blockers[i].work));
	}
	schedule_timeout_uninterruptible(2);
	wq_fail_worker_creation = true;
	counted_work cw;
	counted_init(&cw);
	KEXPECT(queue_work(wq, &cw.work));
	unsigned long until = jiffies + 5 * HZ;
	while (!cw.runs && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	KEXPECT(cw.runs == 1);
	pr_info("wq rescuer: ran the item with worker creation failing\n");
	wq_fail_worker_creation = false;
	complete_all(&gate);
	for (int i = 0; i < idle; i++)
		flush_work(&blockers[i].work);
	destroy_workqueue(wq);
}

namespace {

bool spinner_marked;

void spin_fn(work_item*)
{
	unsigned long until = jiffies + 5;
	while (time_before(jiffies, until)) // busy, never blocking
		cpu_relax();
	wq_worker* self = wq_current_worker();
	spinner_marked = self && (self->flags & WORKER_CPU_INTENSIVE);
}

} // namespace

// An item that runs past the threshold without blocking is marked CPU
// intensive by the tick: it leaves concurrency management, so the pool
// may run its other items beside it.
KTEST(wq_cpu_intensive)
{
	unsigned long saved = wq_cpu_intensive_thresh_us;
	wq_cpu_intensive_thresh_us = 10000; // 10 ms: one tick
	work_item spinner;
	INIT_WORK(&spinner, spin_fn);
	spinner_marked = false;
	KEXPECT(queue_work(system_wq, &spinner));
	flush_work(&spinner);
	KEXPECT(spinner_marked);
	// Below the threshold nothing is marked.
	wq_cpu_intensive_thresh_us = 1000000;
	KEXPECT(queue_work(system_wq, &spinner));
	flush_work(&spinner);
	KEXPECT(!spinner_marked);
	wq_cpu_intensive_thresh_us = saved;
}

// A blocked item and two waiting behind max_active 1, shown in the dump.
KTEST(wq_dump_format)
{
	workqueue* wq = alloc_workqueue("ktest_dump", 0, 1);
	completion gate;
	init_completion(&gate);
	static counted_work items[3];
	for (counted_work& cw : items) {
		counted_init(&cw);
		cw.gate = &gate;
		KEXPECT(queue_work(wq, &cw.work));
	}
	schedule_timeout_uninterruptible(2);
	wq_show_all();
	complete_all(&gate);
	flush_workqueue(wq);
	wq_show_one(wq); // idle: nothing
	destroy_workqueue(wq);
}

} // namespace tarvo

namespace tarvo {
namespace {

int bh_runs;
bool bh_in_softirq;
void bh_fn(work_item*)
{
	bh_runs++;
	bh_in_softirq = in_serving_softirq();
}

} // namespace

// Bottom-half workqueues run their items in the TASKLET and HI softirqs of
// the queueing CPU: when bottom halves are enabled again, or at the next
// interrupt exit for a flush.
KTEST(wq_bottom_half)
{
	work_item w;
	INIT_WORK(&w, bh_fn);
	bh_runs = 0;
	workqueue* const bh_queues[] = { system_bh_wq, system_bh_highpri_wq };
	for (workqueue* wq : bh_queues) {
		int before = bh_runs;
		local_bh_disable();
		KEXPECT(queue_work(wq, &w));
		KEXPECT(bh_runs == before);
		local_bh_enable();
		KEXPECT(bh_runs == before + 1);
		KEXPECT(bh_in_softirq);
		// Queued from process context: a flush waits for the softirq.
		KEXPECT(queue_work(wq, &w));
		flush_work(&w);
		KEXPECT(bh_runs == before + 2);
	}
	// Disabling a bottom-half item waits by spinning; it stays disabled.
	KEXPECT(!disable_work_sync(&w));
	KEXPECT(!queue_work(system_bh_wq, &w));
	KEXPECT(enable_work(&w));
	// Bottom-half workqueues take no max_active and combine only with
	// high priority.
	KEXPECT(!alloc_workqueue("ktest_bh_bad", WQ_SOFTIRQ, 1));
}

} // namespace tarvo
