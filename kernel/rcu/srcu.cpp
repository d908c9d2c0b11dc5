// Sleepable RCU domains; see <tarvo/srcu.h>.
//
// Every domain runs in its small form: callbacks and barriers use the boot
// CPU's record, readers count on their own CPU's. Grace-period processing
// and callback invocation run as work items on "rcu_gp".
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/delay.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/moduleparam.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/srcu.h>
#include <tarvo/timekeeping.h>

#include "tree.h"

namespace tarvo {

constexpr u64 SRCU_SEQ_INITIAL = static_cast<u64>(-100L * 4); // wraps after 100 grace periods
constexpr unsigned long SRCU_MAX_INTERVAL = 10;             // jiffies
constexpr unsigned int SRCU_BOOT_CPU = 0;

static unsigned long exp_holdoff = 25000; // ns
static unsigned long counter_wrap_check = (1UL << 62) - 1;
static int convert_to_big = 3;
static int big_cpu_lim = 128;
static int small_contention_lim = 100;
static unsigned long srcu_retry_check_delay = 5; // µs
static unsigned long srcu_max_nodelay_phase = 1000;
static unsigned long srcu_max_nodelay = 1000;
module_param_named("srcutree.", exp_holdoff, exp_holdoff, ulong, 0444);
module_param_named("srcutree.", counter_wrap_check, counter_wrap_check, ulong, 0444);
module_param_named("srcutree.", convert_to_big, convert_to_big, int, 0444);
module_param_named("srcutree.", big_cpu_lim, big_cpu_lim, int, 0444);
module_param_named("srcutree.", small_contention_lim, small_contention_lim, int, 0444);
module_param_named("srcutree.", srcu_retry_check_delay, srcu_retry_check_delay, ulong, 0444);
module_param_named("srcutree.", srcu_max_nodelay_phase, srcu_max_nodelay_phase, ulong, 0444);
module_param_named("srcutree.", srcu_max_nodelay, srcu_max_nodelay, ulong, 0444);

static void srcu_gp_work_fn(work_item* work);
static void srcu_invoke_callbacks(work_item* work);

// A delay of 0 brings a pending step forward; otherwise a pending step
// keeps its time.
static void srcu_queue(delayed_work* dwork, unsigned long delay)
{
	if (delay)
		(void)queue_delayed_work(rcu_gp_wq, dwork, delay);
	else
		(void)mod_delayed_work(rcu_gp_wq, dwork, 0);
}

static unsigned long lock_irqsave(spinlock_t* lock)
{
	unsigned long flags;
	spin_lock_irqsave(lock, flags);
	smp_mb();
	return flags;
}

// --- Initialisation ---------------------------------------------------------------------------

static void domain_init(srcu_struct* ssp, bool static_def)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	sup->size_state = 0;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	if (!static_def)
		spin_lock_init(&sup->lock);
	ssp->read_index = 0;
	sup->domain_gp_seq = SRCU_SEQ_INITIAL;
	sup->barrier_gp_seq = 0;
	mutex_init(&sup->srcu_barrier_mutex);
	sup->barrier_pending = 0;
	init_completion(&sup->barrier_done);
	INIT_DELAYED_WORK(&sup->work, srcu_gp_work_fn);
	sup->static_domain = static_def;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data* sdp = srcu_cpu_data(ssp, cpu);
		spin_lock_init(&sdp->lock);
		rcu_seg_list_init(&sdp->cb_queue);
		sdp->invoking = false;
		sdp->gp_needed = sdp->exp_needed = sup->domain_gp_seq;
		sdp->cpu = static_cast<int>(cpu);
		INIT_DELAYED_WORK(&sdp->work, srcu_invoke_callbacks);
		sdp->ssp = ssp;
	}
	sup->exp_needed = SRCU_SEQ_INITIAL;
	sup->last_gp_end_ns = ktime_get_mono_fast_ns();
	sup->owner = ssp;
	__atomic_store_n(&sup->gp_needed, SRCU_SEQ_INITIAL, __ATOMIC_RELEASE); // initialised
}

int init_srcu_struct(srcu_struct* ssp)
{
	ssp->srcu_sup = static_cast<srcu_domain_state*>(kzalloc(sizeof(srcu_domain_state), GFP_KERNEL));
	if (!ssp->srcu_sup)
		return -12;
	ssp->static_sda = nullptr;
	ssp->sda = alloc_percpu(srcu_data);
	if (!ssp->sda) {
		kfree(ssp->srcu_sup);
		ssp->srcu_sup = nullptr;
		return -12;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(ssp->sda, cpu) = srcu_data{};
	domain_init(ssp, false);
	return 0;
}

// A static domain is set up by its first user.
static void check_init(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	if (!rcu_seqno_phase(__atomic_load_n(&sup->gp_needed, __ATOMIC_ACQUIRE)))
		return;
	unsigned long flags = lock_irqsave(&sup->lock);
	if (rcu_seqno_phase(sup->gp_needed))
		domain_init(ssp, true);
	spin_unlock_irqrestore(&sup->lock, flags);
}

// --- Readers ----------------------------------------------------------------------------------

int __srcu_read_lock(srcu_struct* ssp)
{
	int idx = static_cast<int>(READ_ONCE(ssp->read_index) & 1);
	srcu_data* sdp = srcu_cpu_data(ssp, raw_smp_processor_id());
	__atomic_fetch_add(&sdp->lock_counts[idx], 1, __ATOMIC_RELAXED);
	smp_mb(); // the count is seen before the section's loads
	return idx;
}

void __srcu_read_unlock(srcu_struct* ssp, int idx)
{
	smp_mb(); // the section's loads are done before the count is seen
	srcu_data* sdp = srcu_cpu_data(ssp, raw_smp_processor_id());
	__atomic_fetch_add(&sdp->unlock_counts[idx], 1, __ATOMIC_RELAXED);
}

static u64 sum_counts(srcu_struct* ssp, int idx, bool unlocks)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data* sdp = srcu_cpu_data(ssp, cpu);
		sum += __atomic_load_n(unlocks ? &sdp->unlock_counts[idx] : &sdp->lock_counts[idx], __ATOMIC_RELAXED);
	}
	return sum;
}

static bool readers_gone(srcu_struct* ssp, int idx)
{
	u64 unlocks = sum_counts(ssp, idx, true);
	smp_mb(); // unlocks summed before locks: a reader seen leaving was seen entering
	return sum_counts(ssp, idx, false) == unlocks;
}

// --- Delays -----------------------------------------------------------------------------------

static unsigned long poll_delay(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	u64 gp = READ_ONCE(sup->domain_gp_seq);
	unsigned long j = rcu_seq_lt(gp, READ_ONCE(sup->exp_needed)) ? 0 : 1;
	if (rcu_seqno_phase(gp)) {
		long elapsed = static_cast<long>(jiffies - READ_ONCE(sup->domain_gp_start)) - 1;
		if (elapsed > 0)
			j += static_cast<unsigned long>(elapsed);
		if (!j) {
			WRITE_ONCE(sup->nodelay_count, sup->nodelay_count + 1);
			if (READ_ONCE(sup->nodelay_count) > srcu_max_nodelay_phase)
				j = 1;
		}
	}
	return j > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : j;
}

static bool readers_check(srcu_struct* ssp, int idx, int tries)
{
	int curdelay = poll_delay(ssp) ? 0 : 1;
	for (;;) {
		if (readers_gone(ssp, idx))
			return true;
		if (--tries + curdelay <= 0)
			return false;
		udelay(srcu_retry_check_delay);
	}
}

// --- Grace periods ----------------------------------------------------------------------------

// The usage lock is held.
static void gp_start(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	WARN_ON_ONCE(rcu_seq_ge(sup->domain_gp_seq, sup->gp_needed));
	WRITE_ONCE(sup->domain_gp_start, jiffies);
	WRITE_ONCE(sup->nodelay_count, 0UL);
	smp_mb();
	rcu_seqno_begin(&sup->domain_gp_seq);
}

static void queue_callbacks_of(srcu_data* sdp, unsigned long delay) { srcu_queue(&sdp->work, delay); }

static void gp_end(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	mutex_lock(&sup->srcu_cb_mutex);
	unsigned long flags = lock_irqsave(&sup->lock);
	WARN_ON_ONCE(rcu_seqno_phase(sup->domain_gp_seq) != 2);
	unsigned long cbdelay = rcu_seq_lt(sup->domain_gp_seq, sup->exp_needed) ? 0 : 1;
	WRITE_ONCE(sup->last_gp_end_ns, ktime_get_mono_fast_ns());
	rcu_seqno_finish(&sup->domain_gp_seq);
	u64 g = sup->domain_gp_seq;
	if (rcu_seq_lt(sup->exp_needed, g))
		WRITE_ONCE(sup->exp_needed, g);
	spin_unlock_irqrestore(&sup->lock, flags);
	mutex_unlock(&sup->srcu_gp_mutex);

	queue_callbacks_of(srcu_cpu_data(ssp, SRCU_BOOT_CPU), cbdelay);

	if (!(g & counter_wrap_check)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			srcu_data* sdp = srcu_cpu_data(ssp, cpu);
			flags = lock_irqsave(&sdp->lock);
			if (rcu_seq_lt(sdp->gp_needed + 100 * RCU_SEQ_STEP, g))
				sdp->gp_needed = g;
			if (rcu_seq_lt(sdp->exp_needed + 100 * RCU_SEQ_STEP, g))
				sdp->exp_needed = g;
			spin_unlock_irqrestore(&sdp->lock, flags);
		}
	}
	mutex_unlock(&sup->srcu_cb_mutex);

	flags = lock_irqsave(&sup->lock);
	if (!rcu_seqno_phase(sup->domain_gp_seq) && rcu_seq_lt(g, sup->gp_needed)) {
		gp_start(ssp);
		spin_unlock_irqrestore(&sup->lock, flags);
		srcu_queue(&sup->work, 0);
	} else {
		spin_unlock_irqrestore(&sup->lock, flags);
	}
}

// Moves the domain's grace period one state on, if its readers allow.
static void advance_state(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	mutex_lock(&sup->srcu_gp_mutex);
	if (!rcu_seqno_phase(READ_ONCE(sup->domain_gp_seq))) {
		unsigned long flags = lock_irqsave(&sup->lock);
		if (rcu_seq_ge(sup->domain_gp_seq, sup->gp_needed)) {
			WARN_ON_ONCE(rcu_seqno_phase(sup->domain_gp_seq));
			spin_unlock_irqrestore(&sup->lock, flags);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		u64 phase = rcu_seqno_phase(sup->domain_gp_seq);
		if (!phase)
			gp_start(ssp);
		spin_unlock_irqrestore(&sup->lock, flags);
		if (phase) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
	}
	if (rcu_seqno_phase(READ_ONCE(sup->domain_gp_seq)) == 1) {
		int idx = 1 - static_cast<int>(READ_ONCE(ssp->read_index) & 1);
		if (!readers_check(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		// Flip: new readers use the other pair.
		smp_mb();
		WRITE_ONCE(ssp->read_index, ssp->read_index + 1);
		smp_mb();
		unsigned long flags = lock_irqsave(&sup->lock);
		rcu_seqno_set_phase(&sup->domain_gp_seq, 2);
		sup->nodelay_count = 0;
		spin_unlock_irqrestore(&sup->lock, flags);
	}
	if (rcu_seqno_phase(READ_ONCE(sup->domain_gp_seq)) == 2) {
		int idx = 1 - static_cast<int>(READ_ONCE(ssp->read_index) & 1);
		if (!readers_check(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		sup->nodelay_count = 0;
		gp_end(ssp); // releases srcu_gp_mutex
	}
}

static void srcu_gp_work_fn(work_item* work)
{
	srcu_domain_state* sup = container_of(to_delayed_work(work), srcu_domain_state, work);
	srcu_struct* ssp = sup->owner;
	advance_state(ssp);

	unsigned long d = poll_delay(ssp);
	unsigned long j = jiffies;
	if (d) {
		sup->resched_count = 0;
	} else if (sup->resched_jiffy == j) {
		if (++sup->resched_count > srcu_max_nodelay)
			d = 1;
	} else {
		sup->resched_count = 1;
		sup->resched_jiffy = j;
	}

	unsigned long flags = lock_irqsave(&sup->lock);
	bool idle = rcu_seq_ge(sup->domain_gp_seq, sup->gp_needed);
	if (idle)
		WARN_ON_ONCE(rcu_seqno_phase(sup->domain_gp_seq));
	else if (!rcu_seqno_phase(sup->domain_gp_seq))
		gp_start(ssp);
	spin_unlock_irqrestore(&sup->lock, flags);
	if (!idle)
		srcu_queue(&sup->work, d);
}

// --- Requests ---------------------------------------------------------------------------------

static void funnel_gp_start(srcu_struct* ssp, u64 s, bool normal_gp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	unsigned long flags = lock_irqsave(&sup->lock);
	if (rcu_seq_lt(sup->gp_needed, s))
		__atomic_store_n(&sup->gp_needed, s, __ATOMIC_RELEASE);
	if (!normal_gp && rcu_seq_lt(sup->exp_needed, s))
		WRITE_ONCE(sup->exp_needed, s);
	if (!WARN_ON_ONCE(rcu_seq_ge(sup->domain_gp_seq, s)) && !rcu_seqno_phase(sup->domain_gp_seq)) {
		WARN_ON_ONCE(rcu_seq_ge(sup->domain_gp_seq, sup->gp_needed));
		gp_start(ssp);
		spin_unlock_irqrestore(&sup->lock, flags);
		srcu_queue(&sup->work, poll_delay(ssp) ? 1 : 0);
		return;
	}
	spin_unlock_irqrestore(&sup->lock, flags);
	if (!normal_gp)
		srcu_queue(&sup->work, 0); // an expedited wait shortens the delay
}

static u64 request_gp(srcu_struct* ssp, rcu_callback* head, bool normal_gp)
{
	check_init(ssp);
	int idx = __srcu_read_lock(ssp); // keeps the sequence from wrapping meanwhile
	srcu_data* sdp = srcu_cpu_data(ssp, SRCU_BOOT_CPU);
	srcu_domain_state* sup = ssp->srcu_sup;
	unsigned long flags = lock_irqsave(&sdp->lock);
	if (head)
		rcu_seg_list_enqueue(&sdp->cb_queue, head);
	u64 s = rcu_seqno_target(&sup->domain_gp_seq);
	if (head) {
		rcu_seg_list_advance(&sdp->cb_queue, rcu_seqno_read(&sup->domain_gp_seq));
		WARN_ON_ONCE(!rcu_seg_list_accelerate(&sdp->cb_queue, s));
	}
	bool needgp = false, needexp = false;
	if (rcu_seq_lt(sdp->gp_needed, s)) {
		sdp->gp_needed = s;
		needgp = true;
	}
	if (!normal_gp && rcu_seq_lt(sdp->exp_needed, s)) {
		sdp->exp_needed = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (needgp) {
		funnel_gp_start(ssp, s, normal_gp);
	} else if (needexp) {
		flags = lock_irqsave(&sup->lock);
		if (rcu_seq_lt(sup->exp_needed, s))
			WRITE_ONCE(sup->exp_needed, s);
		spin_unlock_irqrestore(&sup->lock, flags);
		srcu_queue(&sup->work, 0);
	}
	__srcu_read_unlock(ssp, idx);
	return s;
}

void call_srcu(srcu_struct* ssp, rcu_callback* head, rcu_callback_t func)
{
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	request_gp(ssp, head, true);
}

// --- Callback invocation ----------------------------------------------------------------------

static void srcu_invoke_callbacks(work_item* work)
{
	srcu_data* sdp = container_of(to_delayed_work(work), srcu_data, work);
	srcu_struct* ssp = sdp->ssp;
	unsigned long flags = lock_irqsave(&sdp->lock);
	WARN_ON_ONCE(!rcu_seg_list_segempty(&sdp->cb_queue, RCU_NEXT_TAIL));
	rcu_seg_list_advance(&sdp->cb_queue, rcu_seqno_read(&ssp->srcu_sup->domain_gp_seq));
	if (sdp->invoking || !rcu_seg_list_ready_cbs(&sdp->cb_queue)) {
		spin_unlock_irqrestore(&sdp->lock, flags);
		return;
	}
	sdp->invoking = true;
	rcu_cb_list ready;
	rcu_cb_list_init(&ready);
	rcu_seg_list_extract_done_cbs(&sdp->cb_queue, &ready);
	spin_unlock_irqrestore(&sdp->lock, flags);

	long ran = 0;
	for (rcu_callback* head = rcu_cb_list_dequeue(&ready); head; head = rcu_cb_list_dequeue(&ready)) {
		local_bh_disable();
		if (head->func)
			head->func(head);
		else
			pr_err("rcu: callback %p queued with no function\n", head);
		local_bh_enable();
		ran++;
	}
	flags = lock_irqsave(&sdp->lock);
	rcu_seg_list_add_len(&sdp->cb_queue, -ran);
	sdp->invoking = false;
	bool more = rcu_seg_list_ready_cbs(&sdp->cb_queue);
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (more)
		queue_callbacks_of(sdp, 0);
}

// --- Waiting ----------------------------------------------------------------------------------

struct srcu_sync_waiter {
	rcu_callback head;
	completion done;
};

static void srcu_wake_waiter(rcu_callback* head) { complete(&container_of(head, srcu_sync_waiter, head)->done); }

static void wait_gp(srcu_struct* ssp, bool normal_gp)
{
	check_init(ssp);
	srcu_sync_waiter w;
	init_completion(&w.done);
	w.head.func = srcu_wake_waiter;
	request_gp(ssp, &w.head, normal_gp);
	wait_for_completion(&w.done);
	smp_mb(); // what the readers did is seen after the wait
}

void synchronize_srcu_expedited(srcu_struct* ssp)
{
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return; // one task: nothing to wait for
	wait_gp(ssp, rcu_gp_is_normal());
}

// The domain has been quiet for a while: no point waiting a jiffy.
static bool probably_idle(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	srcu_data* sdp = srcu_cpu_data(ssp, SRCU_BOOT_CPU);
	unsigned long flags = lock_irqsave(&sdp->lock);
	bool pending = rcu_seg_list_pend_cbs(&sdp->cb_queue);
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (pending)
		return false;
	u64 t = ktime_get_mono_fast_ns();
	u64 last = READ_ONCE(sup->last_gp_end_ns);
	if (!exp_holdoff || (t >= last && t < last + exp_holdoff))
		return false;
	u64 c = rcu_seqno_read(&sup->domain_gp_seq);
	smp_mb();
	if (rcu_seq_lt(c, READ_ONCE(sup->gp_needed)))
		return false;
	smp_mb();
	return rcu_seqno_read(&sup->domain_gp_seq) == c;
}

void synchronize_srcu(srcu_struct* ssp)
{
	check_init(ssp);
	if (probably_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else if (READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INACTIVE)
		wait_gp(ssp, true);
}

u64 get_state_synchronize_srcu(srcu_struct* ssp)
{
	check_init(ssp);
	smp_mb();
	return rcu_seqno_target(&ssp->srcu_sup->domain_gp_seq);
}

u64 start_poll_synchronize_srcu(srcu_struct* ssp) { return request_gp(ssp, nullptr, true); }

bool poll_state_synchronize_srcu(srcu_struct* ssp, u64 cookie)
{
	if (cookie != RCU_COOKIE_COMPLETED && !rcu_seqno_reached(&ssp->srcu_sup->domain_gp_seq, cookie))
		return false;
	smp_mb();
	return true;
}

unsigned long srcu_batches_completed(srcu_struct* ssp) { return READ_ONCE(ssp->read_index); }

// --- Barrier and tear-down --------------------------------------------------------------------

static void srcu_barrier_cb(rcu_callback* head)
{
	srcu_data* sdp = container_of(head, srcu_data, barrier_cb);
	srcu_domain_state* sup = sdp->ssp->srcu_sup;
	__atomic_store_n(&head->next, head, __ATOMIC_RELEASE);
	if (__atomic_sub_fetch(&sup->barrier_pending, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&sup->barrier_done);
}

void srcu_barrier(srcu_struct* ssp)
{
	u64 s = rcu_seqno_target(&ssp->srcu_sup->barrier_gp_seq);
	check_init(ssp);
	srcu_domain_state* sup = ssp->srcu_sup;
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seqno_reached(&sup->barrier_gp_seq, s)) {
		smp_mb();
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seqno_begin(&sup->barrier_gp_seq);
	init_completion(&sup->barrier_done);
	__atomic_store_n(&sup->barrier_pending, 1, __ATOMIC_RELAXED);
	int idx = __srcu_read_lock(ssp);
	srcu_data* sdp = srcu_cpu_data(ssp, SRCU_BOOT_CPU);
	unsigned long flags = lock_irqsave(&sdp->lock);
	__atomic_fetch_add(&sup->barrier_pending, 1, __ATOMIC_RELAXED);
	sdp->barrier_cb.func = srcu_barrier_cb;
	if (!rcu_seg_list_entrain(&sdp->cb_queue, &sdp->barrier_cb))
		__atomic_fetch_sub(&sup->barrier_pending, 1, __ATOMIC_RELAXED);
	spin_unlock_irqrestore(&sdp->lock, flags);
	__srcu_read_unlock(ssp, idx);
	if (__atomic_sub_fetch(&sup->barrier_pending, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&sup->barrier_done);
	wait_for_completion(&sup->barrier_done);
	rcu_seqno_finish(&sup->barrier_gp_seq);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

static long readers_active(srcu_struct* ssp)
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data* sdp = srcu_cpu_data(ssp, cpu);
		for (int i = 0; i < 2; i++)
			sum += static_cast<long>(__atomic_load_n(&sdp->lock_counts[i], __ATOMIC_RELAXED) -
						 __atomic_load_n(&sdp->unlock_counts[i], __ATOMIC_RELAXED));
	}
	return sum;
}

// Misuse (expedited work pending, readers inside, callbacks left) warns
// and leaves the domain allocated rather than freeing what is in use.
void cleanup_srcu_struct(srcu_struct* ssp)
{
	srcu_domain_state* sup = ssp->srcu_sup;
	if (rcu_seqno_phase(__atomic_load_n(&sup->gp_needed, __ATOMIC_ACQUIRE)))
		return; // a static domain never used
	if (WARN_ON(!poll_delay(ssp)) || WARN_ON(readers_active(ssp)))
		return;
	flush_delayed_work(&sup->work);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data* sdp = srcu_cpu_data(ssp, cpu);
		flush_delayed_work(&sdp->work);
		if (WARN_ON(rcu_seg_list_n_cbs(&sdp->cb_queue)))
			return; // forgot srcu_barrier()
	}
	if (WARN_ON(rcu_seqno_phase(sup->domain_gp_seq) != 0) ||
	    WARN_ON(sup->domain_gp_seq != sup->gp_needed) || WARN_ON(readers_active(ssp))) {
		pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", "cleanup_srcu_struct", ssp,
			static_cast<int>(rcu_seqno_phase(sup->domain_gp_seq)),
			static_cast<unsigned long>(rcu_seqno_count(sup->domain_gp_seq)),
			static_cast<unsigned long>(rcu_seqno_count(sup->gp_needed)));
		return;
	}
	sup->size_state = 0;
	if (sup->static_domain)
		return;
	free_percpu(ssp->sda);
	ssp->sda = nullptr;
	kfree(sup);
	ssp->srcu_sup = nullptr;
}

// --- Start-up ---------------------------------------------------------------------------------

static int srcu_bootup_announce()
{
	pr_info("rcu: Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != 5)
		pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != 1000)
		pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
	if ((convert_to_big & 0x3) == 3) {
		if (nr_cpu_ids >= static_cast<unsigned int>(big_cpu_lim)) {
			convert_to_big = 1;
			pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", "srcu_init");
		} else {
			convert_to_big = 0x10;
			pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", "srcu_init");
		}
	}
	(void)small_contention_lim;
	return 0;
}
early_initcall(srcu_bootup_announce);

} // namespace tarvo
