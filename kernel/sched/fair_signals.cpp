// Fair-class load and utilisation signals.
//
// Entity and queue averages change under the run-queue lock; the removed
// record has its own lock because a task that dies or moves while asleep
// leaves its load there without the old queue's lock. This system's CPUs
// all have the full capacity 1024 and there is no frequency governor yet:
// frequency hints have nobody to go to and the misfit state stays 0.
#include <tarvo/irqflags.h>
#include <tarvo/minmax.h>

#include "fair_signals.h"
#include "sched.h"

namespace tarvo {

static run_queue* rq_of(fair_rq* q) { return entry_of(q, run_queue, fair); }

static unsigned long full_capacity(const run_queue* rq) { return rq->capacity; }

static void sub_clamped(unsigned long* v, unsigned long d) { *v = *v > d ? *v - d : 0; }

template <typename T>
static void sub_clamped_sum(T* sum, u64 d)
{
	*sum = static_cast<u64>(*sum) > d ? static_cast<T>(*sum - d) : 0;
}

// A sum never falls below what its average implies.
template <typename T>
static void raise_to_mean(T* sum, unsigned long mean)
{
	u64 floor = static_cast<u64>(mean) * PELT_MIN_DIVIDER;
	if (static_cast<u64>(*sum) < floor)
		*sum = static_cast<T>(floor);
}

static int refresh_queue(fair_rq* q, u64 now)
{
	int decayed = 0;
	if (q->removed.count) {
		unsigned long load, util, runnable;
		{
			SpinIrqSaveGuard guard(q->removed.lock);
			load = q->removed.load_mean;
			util = q->removed.util_mean;
			runnable = q->removed.runnable_mean;
			q->removed = fair_removed_load{ q->removed.lock, 0, 0, 0, 0 };
		}
		load_track* t = &q->track;
		u32 divider = pelt_divider(t);
		sub_clamped(&t->load_mean, load);
		sub_clamped_sum(&t->load_acc, static_cast<u64>(load) * divider);
		raise_to_mean(&t->load_acc, t->load_mean);
		sub_clamped(&t->util_mean, util);
		sub_clamped_sum(&t->util_acc, static_cast<u64>(util) * divider);
		raise_to_mean(&t->util_acc, t->util_mean);
		sub_clamped(&t->runnable_mean, runnable);
		sub_clamped_sum(&t->runnable_acc, static_cast<u64>(runnable) * divider);
		raise_to_mean(&t->runnable_acc, t->runnable_mean);
		decayed = 1;
	}
	return decayed | pelt_update_fair_rq(now, q);
}

void fair_update_load_avg(fair_rq* q, fair_entity* e, int flags)
{
	u64 now = runq_pelt_now(rq_of(q));
	if (e->track.stamp)
		(void)pelt_update_entity(now, q, e);
	(void)refresh_queue(q, now);
	if (!e->track.stamp && (flags & DO_ATTACH))
		fair_attach_load(q, e);
	else if (flags & DO_DETACH)
		fair_detach_load(q, e);
}

void fair_attach_load(fair_rq* q, fair_entity* e)
{
	load_track* t = &e->track;
	u32 divider = pelt_divider(&q->track);
	t->stamp = q->track.stamp;
	t->period_part = q->track.period_part;
	t->util_acc = static_cast<u32>(t->util_mean * divider);
	t->runnable_acc = static_cast<u64>(t->runnable_mean) * divider;
	unsigned long w = fair_entity_weight(e);
	u64 load_product = static_cast<u64>(t->load_mean) * divider;
	t->load_acc = w && w < load_product ? load_product / w : 1;

	q->track.load_mean += t->load_mean;
	q->track.load_acc += static_cast<u64>(w) * t->load_acc;
	q->track.util_mean += t->util_mean;
	q->track.util_acc += t->util_acc;
	q->track.runnable_mean += t->runnable_mean;
	q->track.runnable_acc += t->runnable_acc;
}

void fair_detach_load(fair_rq* q, fair_entity* e)
{
	load_track* t = &e->track;
	load_track* qt = &q->track;
	sub_clamped(&qt->load_mean, t->load_mean);
	sub_clamped_sum(&qt->load_acc, static_cast<u64>(fair_entity_weight(e)) * t->load_acc);
	raise_to_mean(&qt->load_acc, qt->load_mean);
	sub_clamped(&qt->util_mean, t->util_mean);
	sub_clamped_sum(&qt->util_acc, t->util_acc);
	raise_to_mean(&qt->util_acc, qt->util_mean);
	sub_clamped(&qt->runnable_mean, t->runnable_mean);
	sub_clamped_sum(&qt->runnable_acc, t->runnable_acc);
	raise_to_mean(&qt->runnable_acc, qt->runnable_mean);
}

void fair_remove_load(fair_entity* e, fair_rq* q)
{
	// Bring it up to the queue's last update without new contribution.
	(void)pelt_update_blocked_entity(READ_ONCE(q->track.stamp), e);
	SpinIrqSaveGuard guard(q->removed.lock);
	q->removed.count++;
	q->removed.load_mean += e->track.load_mean;
	q->removed.util_mean += e->track.util_mean;
	q->removed.runnable_mean += e->track.runnable_mean;
}

void fair_load_contribution_sub(fair_rq* q, fair_entity* e)
{
	sub_clamped(&q->track.load_mean, e->track.load_mean);
	sub_clamped_sum(&q->track.load_acc, static_cast<u64>(fair_entity_weight(e)) * e->track.load_acc);
	raise_to_mean(&q->track.load_acc, q->track.load_mean);
}

void fair_load_contribution_reweight(fair_rq* q, fair_entity* e)
{
	unsigned long w = fair_entity_weight(e);
	e->track.load_mean = static_cast<unsigned long>(w * e->track.load_acc / pelt_divider(&e->track));
	q->track.load_mean += e->track.load_mean;
	q->track.load_acc += static_cast<u64>(w) * e->track.load_acc;
}

// --- Fork and first wake-up ---------------------------------------------------------------

void fair_init_entity_avg(fair_entity* e)
{
	e->track = load_track{};
	// A new task starts as fully loaded.
	e->track.load_mean = fair_entity_weight(e);
}

void fair_post_init_entity_avg(task_struct* p)
{
	run_queue* rq = task_rq(p);
	fair_rq* q = &rq->fair;
	fair_entity* e = &p->fair;
	long spare = static_cast<long>(full_capacity(rq)) - static_cast<long>(q->track.util_mean);
	long cap = spare / 2;
	if (p->sched_class != &fair_class) {
		e->track.stamp = runq_pelt_now(rq);
		return;
	}
	if (cap <= 0)
		return;
	if (q->track.util_mean) {
		u64 u = static_cast<u64>(q->track.util_mean) * fair_entity_weight(e) / (q->track.load_mean + 1);
		e->track.util_mean = static_cast<unsigned long>(min(u, static_cast<u64>(cap)));
	} else {
		e->track.util_mean = static_cast<unsigned long>(cap);
	}
	e->track.runnable_mean = e->track.util_mean;
}

// --- The utilisation estimate ---------------------------------------------------------------

constexpr u32 UTIL_EST_VALUE = ~UTIL_EST_UNCHANGED;
constexpr unsigned long UTIL_EST_MARGIN = 10;

void fair_util_est_enqueue(fair_rq* q, const task_struct* p)
{
	q->track.util_estimate += p->fair.track.util_estimate & UTIL_EST_VALUE;
}

void fair_util_est_dequeue(fair_rq* q, const task_struct* p)
{
	u32 v = p->fair.track.util_estimate & UTIL_EST_VALUE;
	q->track.util_estimate = q->track.util_estimate > v ? q->track.util_estimate - v : 0;
}

void fair_util_est_update(run_queue* rq, task_struct* p)
{
	load_track* t = &p->fair.track;
	if (t->util_estimate & UTIL_EST_UNCHANGED)
		return;
	unsigned long ewma = t->util_estimate & UTIL_EST_VALUE;
	unsigned long dequeued = t->util_mean;
	if (ewma <= dequeued) {
		ewma = dequeued;
	} else if (ewma - dequeued < UTIL_EST_MARGIN) {
		// Close enough: keep it.
	} else if (dequeued > full_capacity(rq)) {
		return;
	} else if (dequeued + UTIL_EST_MARGIN < t->runnable_mean) {
		// It waited more than it ran: the drop says little.
	} else {
		ewma = (3 * ewma + dequeued) / 4;
	}
	t->util_estimate = static_cast<u32>(ewma) | UTIL_EST_UNCHANGED;
}

// --- Per-CPU utilisation ---------------------------------------------------------------------

unsigned long fair_cpu_util(int cpu, const task_struct* p, bool boost)
{
	run_queue* rq = cpu_rq(cpu);
	const load_track* t = &rq->fair.track;
	bool on_cpu = p && task_cpu(p) == cpu;
	unsigned long util = READ_ONCE(t->util_mean);
	if (on_cpu)
		sub_clamped(&util, p->fair.track.util_mean);
	if (boost) {
		unsigned long runnable = READ_ONCE(t->runnable_mean);
		if (on_cpu)
			sub_clamped(&runnable, p->fair.track.runnable_mean);
		util = max(util, runnable);
	}
	unsigned long est = READ_ONCE(t->util_estimate);
	if (on_cpu && (task_on_rq_queued(p) || task_current(rq, p)))
		sub_clamped(&est, p->fair.track.util_estimate & UTIL_EST_VALUE);
	return min(max(util, est), full_capacity(rq));
}

unsigned long fair_effective_util(int cpu, unsigned long fair_util, unsigned long* min_out, unsigned long* max_out)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long scale = full_capacity(rq);
	// No deadline bandwidth and no runnable real-time tasks here yet.
	if (min_out)
		*min_out = 0;
	unsigned long util = fair_util + READ_ONCE(rq->rt_track.util_mean) + READ_ONCE(rq->dl_track.util_mean);
	if (max_out)
		*max_out = min(scale, 1024UL);
	return min(util, scale);
}

bool fair_util_fits_capacity(unsigned long util, unsigned long capacity) { return util * 1280 < capacity * 1024; }

void fair_update_misfit(task_struct*, run_queue* rq)
{
	// Every CPU has the same capacity: no task is ever misfit.
	rq->misfit_load = 0;
}

void fair_set_max_allowed_capacity(task_struct*) {}

} // namespace tarvo
