// RCU under load on one CPU or several: readers that dwell inside read-side sections
// across ticks, a writer thread that replaces the shared object and
// retires the old one in every way RCU offers, a timer that does the same
// from softirq context (so inside the readers' sections), and a callback
// flood closed by a barrier. An object is poisoned when it is retired to
// its free pool: a reader that sees poison inside its section caught a
// grace period that ended too early. Every callback also checks that a
// full grace period cookie taken when it was queued is complete (the
// single-word cookie is conservative: on several CPUs a normal grace
// period that starts while an expedited one runs does not advance it).
#include <asm/processor.h>
#include <tarvo/completion.h>
#include <tarvo/entry_of.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/srcu.h>
#include <tarvo/timer.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned long LIVE = 0x11fe11fe11fe11feUL;
constexpr unsigned long POISON = 0xdeaddeaddeaddeadUL;
constexpr int POOL = 64;
constexpr int UPDATES = 400;
constexpr int READERS = 3;
constexpr int FLOOD = 25000;

struct torture_obj {
	unsigned long magic;
	int serial;
	bool busy; // between allocation and the end of its grace period
	u64 cookie; // taken when queued (sleepable RCU)
	rcu_gp_full_cookie full_cookie; // taken when queued (RCU)
	rcu_head rh;
};

struct torture_state {
	torture_obj pool[POOL];
	torture_obj* current;
	int stop;
	int bad_reads;
	unsigned long reads;
	unsigned long long_reads; // sections that spanned a tick
	int callbacks_done;
	int timer_updates;
	int early_callbacks; // ran before their grace period
	int flood_done;
	completion finished;
};

torture_state ts;

// The counters are bumped from callbacks and readers on several CPUs.
void count(int& c) { __atomic_fetch_add(&c, 1, __ATOMIC_RELAXED); }
void count(unsigned long& c) { __atomic_fetch_add(&c, 1UL, __ATOMIC_RELAXED); }

// The writer and the timer (on any CPU) both replace the object: each
// takes the one it replaced, so no object is retired twice.
torture_obj* obj_publish(torture_obj* fresh)
{
	return __atomic_exchange_n(&ts.current, fresh, __ATOMIC_SEQ_CST);
}

// Interrupts off: the timer allocates too.
torture_obj* obj_try_alloc(torture_obj (&pool)[POOL], int serial)
{
	unsigned long flags;
	local_irq_save(flags);
	torture_obj* found = nullptr;
	for (auto& o : pool) {
		bool free = false;
		if (__atomic_compare_exchange_n(&o.busy, &free, true, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			o.serial = serial;
			o.magic = LIVE;
			found = &o;
			break;
		}
	}
	local_irq_restore(flags);
	return found;
}

torture_obj* obj_alloc(torture_obj (&pool)[POOL], int serial)
{
	for (;;) {
		if (torture_obj* o = obj_try_alloc(pool, serial))
			return o;
		// Every object waits for a grace period: let one end.
		schedule_timeout_uninterruptible(1);
	}
}

void obj_retire(torture_obj* o)
{
	WRITE_ONCE(o->magic, POISON);
	smp_mb();
	WRITE_ONCE(o->busy, false);
}

void obj_retire_cb(rcu_head* head)
{
	torture_obj* o = entry_of(head, torture_obj, rh);
	if (!poll_state_synchronize_rcu_full(&o->full_cookie))
		count(ts.early_callbacks);
	obj_retire(o);
	count(ts.callbacks_done);
}

void obj_call_rcu(torture_obj* o)
{
	get_state_synchronize_rcu_full(&o->full_cookie);
	call_rcu(&o->rh, obj_retire_cb);
}

// Each tick while the writer runs, from softirq context: often inside a
// reader's section, which must keep the object it holds.
timer_list update_timer;

void timer_update(timer_list*)
{
	if (READ_ONCE(ts.stop))
		return;
	if (torture_obj* fresh = obj_try_alloc(ts.pool, -1)) {
		obj_call_rcu(obj_publish(fresh));
		count(ts.timer_updates);
	}
	mod_timer(&update_timer, jiffies + 1);
}

int reader(void* arg)
{
	unsigned long n = 0;
	while (!READ_ONCE(ts.stop)) {
		rcu_read_lock();
		torture_obj* o = rcu_dereference(ts.current);
		bool ok = o && READ_ONCE(o->magic) == LIVE;
		// Every fourth section stays until a tick has passed: the tick,
		// its softirqs and any callbacks they run all happen in here.
		if ((n & 3) == 0) {
			unsigned long j = READ_ONCE(jiffies);
			while (READ_ONCE(jiffies) == j)
				cpu_relax();
			count(ts.long_reads);
		}
		ok = ok && READ_ONCE(o->magic) == LIVE;
		rcu_read_unlock();
		if (!ok)
			count(ts.bad_reads);
		count(ts.reads);
		n++;
		cond_resched();
	}
	complete(&ts.finished);
	return 0;
}

// Retires `old` one of five ways.
void retire(torture_obj* old, int how)
{
	switch (how) {
	case 0:
		obj_call_rcu(old);
		break;
	case 1:
		synchronize_rcu();
		obj_retire(old);
		break;
	case 2:
		synchronize_rcu_expedited();
		obj_retire(old);
		break;
	case 3: {
		u64 cookie = start_poll_synchronize_rcu();
		while (!poll_state_synchronize_rcu(cookie))
			schedule_timeout_uninterruptible(1);
		obj_retire(old);
		break;
	}
	case 4: {
		rcu_gp_full_cookie cookie;
		get_state_synchronize_rcu_full(&cookie);
		cond_synchronize_rcu_full(&cookie);
		obj_retire(old);
		break;
	}
	}
}

int writer(void*)
{
	for (int i = 1; i <= UPDATES; i++) {
		torture_obj* fresh = obj_alloc(ts.pool, i);
		retire(obj_publish(fresh), i % 5);
	}
	WRITE_ONCE(ts.stop, 1);
	complete(&ts.finished);
	return 0;
}

struct flood_cb {
	rcu_gp_full_cookie cookie;
	rcu_head rh;
};
flood_cb flood[FLOOD];

void flood_done_cb(rcu_head* head)
{
	if (!poll_state_synchronize_rcu_full(&entry_of(head, flood_cb, rh)->cookie))
		count(ts.early_callbacks);
	count(ts.flood_done);
}

int flooder(void*)
{
	for (int i = 0; i < FLOOD; i++) {
		get_state_synchronize_rcu_full(&flood[i].cookie);
		call_rcu(&flood[i].rh, flood_done_cb);
		if ((i & 1023) == 0)
			cond_resched();
	}
	rcu_barrier();
	// The barrier returns only once everything queued before it ran.
	KEXPECT(READ_ONCE(ts.flood_done) == FLOOD);
	complete(&ts.finished);
	return 0;
}

} // namespace

KTEST(rcu_torture)
{
	init_completion(&ts.finished);
	ts.current = obj_alloc(ts.pool, 0);
	u64 gp0 = rcu_get_gp_seq(), exp0 = rcu_exp_batches_completed();
	unsigned long j0 = jiffies;

	timer_setup(&update_timer, timer_update, 0);
	mod_timer(&update_timer, jiffies + 1);
	int threads = 0;
	for (int i = 0; i < READERS; i++)
		threads += kernel_thread_create(reader, nullptr, "rcu_torture_reader", 0) > 0;
	threads += kernel_thread_create(writer, nullptr, "rcu_torture_writer", 0) > 0;
	threads += kernel_thread_create(flooder, nullptr, "rcu_torture_flood", 0) > 0;
	KEXPECT(threads == READERS + 2);
	for (int i = 0; i < threads; i++)
		wait_for_completion(&ts.finished);

	timer_delete_sync(&update_timer);
	// Whatever the writer and the timer queued last has run after a barrier.
	rcu_barrier();
	KEXPECT(ts.bad_reads == 0);
	KEXPECT(ts.early_callbacks == 0);
	KEXPECT(ts.long_reads > 0);
	KEXPECT(ts.timer_updates > 0);
	KEXPECT(ts.callbacks_done == UPDATES / 5 + ts.timer_updates);
	KEXPECT(ts.flood_done == FLOOD);
	u64 gps = (rcu_get_gp_seq() - gp0) >> 2, exps = (rcu_exp_batches_completed() - exp0) >> 2;
	KEXPECT(gps > 0 && exps >= UPDATES / 5);

	// A cookie is pending until a full grace period ends after it.
	u64 cookie = get_state_synchronize_rcu();
	KEXPECT(!poll_state_synchronize_rcu(cookie));
	synchronize_rcu();
	KEXPECT(poll_state_synchronize_rcu(cookie));
	KEXPECT(poll_state_synchronize_rcu(get_completed_synchronize_rcu()));

	printk("rcu torture: %d+%d updates, %lu reads (%lu across a tick), %d bad, %d early, %llu grace periods, "
	       "%llu expedited, %d flood callbacks, %lu jiffies\n",
	       UPDATES, ts.timer_updates, ts.reads, ts.long_reads, ts.bad_reads, ts.early_callbacks,
	       static_cast<unsigned long long>(gps), static_cast<unsigned long long>(exps), ts.flood_done, jiffies - j0);
}

// --- Sleepable RCU -----------------------------------------------------------------------------

namespace {

constexpr int SRCU_UPDATES = 160;
constexpr int SRCU_READERS = 3;

DEFINE_STATIC_SRCU(torture_static_srcu);

struct srcu_torture_state {
	srcu_struct dynamic;
	srcu_struct* ssp;
	torture_obj pool[POOL];
	torture_obj* current;
	int stop;
	int bad_reads;
	int early_callbacks;
	int callbacks_done;
	unsigned long reads;
	unsigned long sleeping_reads;
	completion finished;
};

srcu_torture_state ss;

void srcu_retire_cb(rcu_head* head)
{
	torture_obj* o = entry_of(head, torture_obj, rh);
	if (!poll_state_synchronize_srcu(ss.ssp, o->cookie))
		ss.early_callbacks++;
	obj_retire(o);
	ss.callbacks_done++;
}

// Readers sleep inside their sections: the writer runs meanwhile.
int srcu_reader(void*)
{
	unsigned long n = 0;
	while (!READ_ONCE(ss.stop)) {
		int idx = srcu_read_lock(ss.ssp);
		torture_obj* o = rcu_dereference(ss.current);
		bool ok = o && READ_ONCE(o->magic) == LIVE;
		if (n % 3 == 0) {
			schedule_timeout_uninterruptible(1 + static_cast<long>(n % 2));
			ss.sleeping_reads++;
		} else {
			cond_resched();
		}
		ok = ok && READ_ONCE(o->magic) == LIVE;
		srcu_read_unlock(ss.ssp, idx);
		if (!ok)
			ss.bad_reads++;
		ss.reads++;
		n++;
		cond_resched();
	}
	complete(&ss.finished);
	return 0;
}

int srcu_writer(void*)
{
	for (int i = 1; i <= SRCU_UPDATES; i++) {
		torture_obj* fresh = obj_alloc(ss.pool, i);
		torture_obj* old = rcu_dereference_protected(ss.current);
		rcu_assign_pointer(ss.current, fresh);
		switch (i % 4) {
		case 0:
			old->cookie = get_state_synchronize_srcu(ss.ssp);
			call_srcu(ss.ssp, &old->rh, srcu_retire_cb);
			break;
		case 1:
			synchronize_srcu(ss.ssp);
			obj_retire(old);
			break;
		case 2:
			synchronize_srcu_expedited(ss.ssp);
			obj_retire(old);
			break;
		case 3: {
			u64 cookie = start_poll_synchronize_srcu(ss.ssp);
			while (!poll_state_synchronize_srcu(ss.ssp, cookie))
				schedule_timeout_uninterruptible(1);
			obj_retire(old);
			break;
		}
		}
	}
	WRITE_ONCE(ss.stop, 1);
	complete(&ss.finished);
	return 0;
}

void srcu_torture_run(srcu_struct* ssp, const char* which)
{
	ss.ssp = ssp;
	ss.stop = 0;
	ss.bad_reads = ss.early_callbacks = ss.callbacks_done = 0;
	ss.reads = ss.sleeping_reads = 0;
	for (auto& o : ss.pool)
		o.busy = false;
	init_completion(&ss.finished);
	ss.current = obj_alloc(ss.pool, 0);
	unsigned long flips = srcu_batches_completed(ssp), j0 = jiffies;

	int threads = 0;
	for (int i = 0; i < SRCU_READERS; i++)
		threads += kernel_thread_create(srcu_reader, nullptr, "srcu_torture_reader", 0) > 0;
	threads += kernel_thread_create(srcu_writer, nullptr, "srcu_torture_writer", 0) > 0;
	KEXPECT(threads == SRCU_READERS + 1);
	for (int i = 0; i < threads; i++)
		wait_for_completion(&ss.finished);
	srcu_barrier(ssp);

	KEXPECT(ss.bad_reads == 0);
	KEXPECT(ss.early_callbacks == 0);
	KEXPECT(ss.sleeping_reads > 0);
	KEXPECT(ss.callbacks_done == SRCU_UPDATES / 4);
	flips = srcu_batches_completed(ssp) - flips;
	KEXPECT(flips >= SRCU_UPDATES);
	printk("srcu torture (%s): %d updates, %lu reads (%lu asleep), %d bad, %d early, %lu flips, %lu jiffies\n", which,
	       SRCU_UPDATES, ss.reads, ss.sleeping_reads, ss.bad_reads, ss.early_callbacks, flips, jiffies - j0);
}

} // namespace

KTEST(rcu_torture_srcu)
{
	srcu_torture_run(&torture_static_srcu, "static");
	KEXPECT(init_srcu_struct(&ss.dynamic) == 0);
	srcu_torture_run(&ss.dynamic, "dynamic");
	// A reader holding its index keeps the grace period from ending.
	int idx = srcu_read_lock(&ss.dynamic);
	u64 cookie = start_poll_synchronize_srcu(&ss.dynamic);
	schedule_timeout_uninterruptible(5);
	KEXPECT(!poll_state_synchronize_srcu(&ss.dynamic, cookie));
	srcu_read_unlock(&ss.dynamic, idx);
	synchronize_srcu(&ss.dynamic);
	KEXPECT(poll_state_synchronize_srcu(&ss.dynamic, cookie));
	cleanup_srcu_struct(&ss.dynamic);
	KEXPECT(ss.dynamic.srcu_sup == nullptr);
}

} // namespace tarvo
