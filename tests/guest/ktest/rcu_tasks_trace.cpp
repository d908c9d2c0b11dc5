// Tasks-trace RCU on one CPU: readers that sleep inside their sections
// (so they are found on the blocked list, not running) while a writer
// replaces the shared object and retires the old one through
// synchronize_rcu_tasks_trace() or call_rcu_tasks_trace(), closed by a
// barrier. A retired object is poisoned: a reader that sees poison inside
// its section caught a grace period that ended too early. A held reader
// must keep a synchronous grace period from ending until it leaves.
#include <tarvo/completion.h>
#include <tarvo/entry_of.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/rcu_seqno.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rcupdate_trace.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned long LIVE = 0x7ace7ace7ace7aceUL;
constexpr unsigned long POISON = 0xdeaddeaddeaddeadUL;
constexpr int POOL = 32;
constexpr int UPDATES = 120;
constexpr int READERS = 3;

struct trace_obj {
	unsigned long magic;
	bool busy;
	unsigned long target; // grace-period sequence that must be reached first
	rcu_head rh;
};

struct trace_state {
	trace_obj pool[POOL];
	trace_obj* current;
	int stop;
	int bad_reads;
	int early_callbacks;
	int callbacks_done;
	int callbacks_queued;
	unsigned long reads;
	unsigned long sleeping_reads;
	unsigned long nested_reads;
	completion finished;
	// The held reader.
	completion inside;
	int left;
};

trace_state tt;

unsigned long trace_gp_seq()
{
	int flags;
	unsigned long seq;
	rcu_tasks_trace_get_gp_data(&flags, &seq);
	return seq;
}

trace_obj* obj_alloc()
{
	for (;;) {
		for (auto& o : tt.pool) {
			if (!READ_ONCE(o.busy)) {
				o.busy = true;
				WRITE_ONCE(o.magic, LIVE);
				return &o;
			}
		}
		schedule_timeout_uninterruptible(1);
	}
}

void obj_retire(trace_obj* o)
{
	WRITE_ONCE(o->magic, POISON);
	WRITE_ONCE(o->busy, false);
}

void retire_cb(rcu_head* head)
{
	trace_obj* o = entry_of(head, trace_obj, rh);
	if (!rcu_seq_ge(trace_gp_seq(), o->target))
		tt.early_callbacks++;
	obj_retire(o);
	tt.callbacks_done++;
}

int reader(void*)
{
	unsigned long n = 0;
	while (!READ_ONCE(tt.stop)) {
		rcu_read_lock_trace();
		trace_obj* o = rcu_dereference(tt.current);
		bool ok = o && READ_ONCE(o->magic) == LIVE;
		if (n % 3 == 0) {
			schedule_timeout_uninterruptible(1 + static_cast<long>(n % 2));
			tt.sleeping_reads++;
		}
		if (n % 5 == 0) {
			rcu_read_lock_trace();
			cond_resched();
			ok = ok && READ_ONCE(o->magic) == LIVE;
			rcu_read_unlock_trace();
			tt.nested_reads++;
		}
		ok = ok && READ_ONCE(o->magic) == LIVE;
		rcu_read_unlock_trace();
		if (!ok)
			tt.bad_reads++;
		tt.reads++;
		n++;
		cond_resched();
	}
	KEXPECT(get_current()->trace_rcu_depth == 0);
	complete(&tt.finished);
	return 0;
}

int writer(void*)
{
	for (int i = 1; i <= UPDATES; i++) {
		trace_obj* fresh = obj_alloc();
		trace_obj* old = rcu_dereference_protected(tt.current);
		rcu_assign_pointer(tt.current, fresh);
		if (i % 2) {
			synchronize_rcu_tasks_trace();
			obj_retire(old);
		} else {
			old->target = rcu_seqno_target_of(trace_gp_seq());
			tt.callbacks_queued++;
			call_rcu_tasks_trace(&old->rh, retire_cb);
		}
	}
	WRITE_ONCE(tt.stop, 1);
	complete(&tt.finished);
	return 0;
}

// Stays inside one section across a long sleep.
int held_reader(void*)
{
	rcu_read_lock_trace();
	complete(&tt.inside);
	schedule_timeout_uninterruptible(20);
	WRITE_ONCE(tt.left, 1);
	rcu_read_unlock_trace();
	complete(&tt.finished);
	return 0;
}

} // namespace

KTEST(rcu_tasks_trace)
{
	init_completion(&tt.finished);
	init_completion(&tt.inside);
	tt.current = obj_alloc();
	unsigned long g0 = trace_gp_seq(), j0 = jiffies;

	int threads = 0;
	for (int i = 0; i < READERS; i++)
		threads += kernel_thread_create(reader, nullptr, "trace_reader", 0) > 0;
	threads += kernel_thread_create(writer, nullptr, "trace_writer", 0) > 0;
	KEXPECT(threads == READERS + 1);
	for (int i = 0; i < threads; i++)
		wait_for_completion(&tt.finished);
	rcu_barrier_tasks_trace();

	KEXPECT(tt.bad_reads == 0);
	KEXPECT(tt.early_callbacks == 0);
	KEXPECT(tt.sleeping_reads > 0);
	KEXPECT(tt.callbacks_done == tt.callbacks_queued);
	unsigned long gps = rcu_seqno_count(trace_gp_seq() - g0);
	KEXPECT(gps >= UPDATES / 2);
	printk("rcu tasks trace torture: %d updates, %lu reads (%lu asleep, %lu nested), %d bad, %d early, %lu grace periods, %lu jiffies\n",
	       UPDATES, tt.reads, tt.sleeping_reads, tt.nested_reads, tt.bad_reads, tt.early_callbacks, gps,
	       jiffies - j0);

	// A reader asleep inside its section holds the grace period open.
	KEXPECT(kernel_thread_create(held_reader, nullptr, "trace_held", 0) > 0);
	wait_for_completion(&tt.inside);
	synchronize_rcu_tasks_trace();
	KEXPECT(READ_ONCE(tt.left) == 1);
	wait_for_completion(&tt.finished);
	printk("rcu tasks trace: held reader released the grace period\n");

	KEXPECT(get_rcu_tasks_trace_gp_kthread() != nullptr);
	show_rcu_tasks_trace_gp_kthread();
	rcu_tasks_trace_torture_stats_print("rcu_tasks_trace", ":");
}

} // namespace tarvo

namespace tarvo {
namespace {

completion stall_inside, stall_done;

// Keeps its section open long past the (shortened) stall timeout.
int stalling_reader(void*)
{
	rcu_read_lock_trace();
	complete(&stall_inside);
	schedule_timeout_uninterruptible(150);
	rcu_read_unlock_trace();
	complete(&stall_done);
	return 0;
}

} // namespace

// Run with short rcupdate.rcu_task_stall_info / rcu_task_stall_timeout: the
// age notice comes first, then the stall report names the blocked reader.
KTEST(rcu_tasks_trace_stall)
{
	init_completion(&stall_inside);
	init_completion(&stall_done);
	int pid = kernel_thread_create(stalling_reader, nullptr, "trace_staller", 0);
	KEXPECT(pid > 0);
	wait_for_completion(&stall_inside);
	printk("rcu tasks trace stall: reader P%d inside\n", pid);
	synchronize_rcu_tasks_trace();
	wait_for_completion(&stall_done);
	KEXPECT(get_current()->trace_rcu_depth == 0);
}

} // namespace tarvo
