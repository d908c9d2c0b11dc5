// Waiting for work and taking it back: flushing a workqueue with sixteen
// flush colours (so concurrent flushers wait only for what was queued
// before them), flushing one item with a barrier behind it, draining,
// cancelling by stealing the pending bit, and the disable count.
#include <tarvo/bug.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>

#include "workqueue_internal.h"

namespace tarvo {

void wq_queue_delayed(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);

// --- Flushing a workqueue ------------------------------------------------------------------

// Workqueue mutex held. Returns whether some link has to be waited for.
static bool flush_prep_pwqs(workqueue* wq, int flush_color, int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(__atomic_load_n(&wq->nr_pwqs_to_flush, __ATOMIC_RELAXED));
		__atomic_store_n(&wq->nr_pwqs_to_flush, 1, __ATOMIC_RELAXED);
	}
	pool_workqueue* pwq;
	for_each_pwq(pwq, wq) {
		wq_worker_pool* pool = pwq->pool;
		spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				__atomic_add_fetch(&wq->nr_pwqs_to_flush, 1, __ATOMIC_RELAXED);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != static_cast<int>((pwq->work_color + 1) % WORK_NR_COLORS));
			pwq->work_color = work_color;
		}
		spin_unlock_irq(&pool->lock);
	}
	if (flush_color >= 0 && __atomic_sub_fetch(&wq->nr_pwqs_to_flush, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&wq->first_flusher->done);
	return wait;
}

static int next_color(int color) { return (color + 1) % static_cast<int>(WORK_NR_COLORS); }

// The first flusher, mutex held: hands the flush on to the next colours.
static void flush_pass_on(workqueue* wq, wq_flush_waiter* this_flusher)
{
	wq->first_flusher = nullptr;
	WARN_ON_ONCE(!list_empty(&this_flusher->list));
	WARN_ON_ONCE(wq->flush_color != this_flusher->flush_color);
	for (;;) {
		wq_flush_waiter *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != next_color(wq->work_color));
		wq->flush_color = next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			// Colours freed up: the waiting flushers take the current one.
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			(void)flush_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, wq_flush_waiter, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
}

void __flush_workqueue(workqueue* wq)
{
	if (WARN_ON(!wq_online))
		return;
	wq_flush_waiter this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	mutex_lock(&wq->lock);
	int next = next_color(wq->work_color);
	if (next != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->lock);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			(void)flush_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// All sixteen colours are in use: wait for one without a colour.
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	mutex_unlock(&wq->lock);

	wait_for_completion(&this_flusher.done);
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->lock);
	if (wq->first_flusher == &this_flusher)
		flush_pass_on(wq, &this_flusher);
	mutex_unlock(&wq->lock);
}

unsigned int wq_flush_overflow_count(workqueue* wq)
{
	unsigned int n = 0;
	mutex_lock(&wq->lock);
	list_links* pos;
	list_for_each(pos, &wq->flusher_overflow)
		n++;
	mutex_unlock(&wq->lock);
	return n;
}

static bool pwq_is_empty(pool_workqueue* pwq)
{
	spin_lock_irq(&pwq->pool->lock);
	bool empty = !pwq->nr_active && list_empty(&pwq->inactive_works);
	spin_unlock_irq(&pwq->pool->lock);
	return empty;
}

void drain_workqueue(workqueue* wq)
{
	unsigned int flush_cnt = 0;
	mutex_lock(&wq->lock);
	if (!wq->nr_drainers++)
		wq->flags |= WQ_STATE_DRAINING;
	mutex_unlock(&wq->lock);
	for (;;) {
		__flush_workqueue(wq);
		mutex_lock(&wq->lock);
		bool all_empty = true;
		pool_workqueue* pwq;
		for_each_pwq(pwq, wq) {
			if (!pwq_is_empty(pwq)) {
				all_empty = false;
				break;
			}
		}
		if (all_empty)
			break;
		++flush_cnt;
		if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue",
				flush_cnt);
		mutex_unlock(&wq->lock);
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~WQ_STATE_DRAINING;
	mutex_unlock(&wq->lock);
}

// --- Flushing one item -----------------------------------------------------------------------

struct wq_flush_barrier {
	work_item work;
	completion done;
	task_struct* task;
};

static void barrier_func(work_item* work) { complete(&entry_of(work, wq_flush_barrier, work)->done); }

bool is_flush_barrier(const work_item* work) { return work->func == barrier_func; }

int wq_barrier_pid(const work_item* work)
{
	return task_pid_of(entry_of(const_cast<work_item*>(work), wq_flush_barrier, work)->task);
}

// Pool lock held. Behind the running worker's current item, or right
// behind the queued item (moving together with it).
static void insert_barrier(pool_workqueue* pwq, wq_flush_barrier* barr, work_item* target, wq_worker* worker)
{
	INIT_WORK(&barr->work, barrier_func);
	work_set_data(&barr->work, work_data(&barr->work) | WORK_PENDING);
	init_completion(&barr->done);
	barr->task = get_current();

	list_links* head;
	unsigned long linked = 0;
	int color;
	if (worker) {
		head = worker->scheduled.next;
		color = worker->current_color;
	} else {
		unsigned long* bits = &target->data;
		head = target->entry.next;
		linked = *bits & WORK_LINKED;
		color = work_color_of(*bits);
		__atomic_fetch_or(bits, WORK_LINKED, __ATOMIC_RELAXED);
	}
	pwq->nr_in_flight[color]++;
	wq_insert_work(pwq, &barr->work, head,
		       (static_cast<unsigned long>(color) << WORK_COLOR_SHIFT) | WORK_INACTIVE | linked);
}

static bool start_flush_work(work_item* work, wq_flush_barrier* barr)
{
	wq_worker_pool* pool = work_last_pool(work);
	if (!pool)
		return false;
	spin_lock_irq(&pool->lock);
	pool_workqueue* pwq = work_queued_pwq(work);
	wq_worker* worker = nullptr;
	if (pwq) {
		if (unlikely(pwq->pool != pool)) {
			spin_unlock_irq(&pool->lock);
			return false;
		}
	} else {
		worker = pool_find_running_worker(pool, work);
		if (!worker) {
			spin_unlock_irq(&pool->lock);
			return false;
		}
		pwq = worker->current_pwq;
	}
	insert_barrier(pwq, barr, work, worker);
	spin_unlock_irq(&pool->lock);
	return true;
}

static bool wq_flush_one(work_item* work)
{
	if (WARN_ON(!wq_online) || WARN_ON(!work->func))
		return false;
	wq_flush_barrier barr;
	if (!start_flush_work(work, &barr))
		return false;
	wait_for_completion(&barr.done);
	return true;
}

bool flush_work(work_item* work) { return wq_flush_one(work); }

bool flush_delayed_work(delayed_work* dwork)
{
	unsigned long flags;
	local_irq_save(flags);
	if (timer_delete_sync(&dwork->timer))
		wq_enqueue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
	return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work* rwork)
{
	if (work_pending(&rwork->work)) {
		rcu_barrier();
		(void)flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// --- Stealing the pending bit --------------------------------------------------------------

constexpr unsigned int WORK_CANCEL_DELAYED = 1U << 0;
constexpr unsigned int WORK_CANCEL_DISABLE = 1U << 1;

// Interrupts are off on return (saved in *flags) and the caller owns the
// pending bit. True when the item was pending and has been taken back.
static bool work_grab_pending(work_item* work, unsigned int cflags, unsigned long* flags)
{
	for (;;) {
		local_irq_save(*flags);
		if (cflags & WORK_CANCEL_DELAYED) {
			delayed_work* dwork = to_delayed_work(work);
			if (timer_delete(&dwork->timer))
				return true;
		}
		if (work_claim_pending(work))
			return false;

		wq_worker_pool* pool = work_last_pool(work);
		if (pool) {
			spin_lock(&pool->lock);
			pool_workqueue* pwq = work_queued_pwq(work);
			if (pwq && pwq->pool == pool) {
				unsigned long data = work_data(work);
				if (data & WORK_INACTIVE) {
					// Barriers linked behind it stay queued, now active.
					work_item* w = work;
					while (work_data(w) & WORK_LINKED) {
						w = list_next_entry(w, entry);
						list_move_tail(&w->entry, &pool->worklist);
					}
				}
				list_del_init(&work->entry);
				work_set_data(work, work_offq_data(pool->id, work_offq_disable(0), pool->flags & POOL_BH) |
							    WORK_PENDING);
				pwq_retire_work(pwq, data);
				spin_unlock(&pool->lock);
				return true;
			}
			spin_unlock(&pool->lock);
		}
		local_irq_restore(*flags);
		cpu_relax();
	}
}

// The off-queue word's parts, kept across a cancel.
static unsigned long offq_pool_bits(unsigned long data)
{
	return data & ((WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_BH);
}

static unsigned long offq_with_disable(unsigned long data, unsigned long disable)
{
	return offq_pool_bits(data) | (disable << WORK_OFFQ_DISABLE_SHIFT);
}

static bool work_cancel(work_item* work, unsigned int cflags)
{
	unsigned long flags;
	bool ret = work_grab_pending(work, cflags, &flags);
	unsigned long data = work_data(work);
	unsigned long disable = work_offq_disable(data);
	if (cflags & WORK_CANCEL_DISABLE) {
		if (disable == WORK_OFFQ_DISABLE_MAX)
			WARN_ONCE(true, "workqueue: work disable count overflowed\n");
		else
			disable++;
	}
	work_set_offq(work, offq_with_disable(data, disable));
	local_irq_restore(flags);
	return ret;
}

bool enable_work(work_item* work)
{
	unsigned long flags;
	(void)work_grab_pending(work, 0, &flags);
	unsigned long data = work_data(work);
	unsigned long disable = work_offq_disable(data);
	if (disable)
		disable--;
	else
		WARN_ONCE(true, "workqueue: work disable count underflowed\n");
	work_set_offq(work, offq_with_disable(data, disable));
	local_irq_restore(flags);
	return !disable;
}

static bool work_cancel_sync(work_item* work, unsigned int cflags)
{
	bool ret = work_cancel(work, cflags | WORK_CANCEL_DISABLE);
	if (work_data(work) & WORK_OFFQ_BH)
		WARN_ON_ONCE(in_hardirq());
	if (wq_online) {
		wq_flush_barrier barr;
		if (start_flush_work(work, &barr)) {
			if (work_data(work) & WORK_OFFQ_BH) {
				while (!completion_done(&barr.done))
					cpu_relax();
			} else {
				wait_for_completion(&barr.done);
			}
		}
	}
	if (!(cflags & WORK_CANCEL_DISABLE))
		(void)enable_work(work);
	return ret;
}

bool cancel_work(work_item* work) { return work_cancel(work, 0); }
bool cancel_delayed_work(delayed_work* dwork) { return work_cancel(&dwork->work, WORK_CANCEL_DELAYED); }
bool disable_work(work_item* work) { return work_cancel(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work(delayed_work* dwork)
{
	return work_cancel(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool cancel_work_sync(work_item* work) { return work_cancel_sync(work, 0); }
bool cancel_delayed_work_sync(delayed_work* dwork) { return work_cancel_sync(&dwork->work, WORK_CANCEL_DELAYED); }
bool disable_work_sync(work_item* work) { return work_cancel_sync(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work_sync(delayed_work* dwork)
{
	return work_cancel_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool enable_delayed_work(delayed_work* dwork) { return enable_work(&dwork->work); }

bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
	unsigned long flags;
	bool ret = work_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &flags);
	unsigned long data = work_data(&dwork->work);
	if (work_offq_disable(data))
		work_set_offq(&dwork->work, data & ~WORK_PENDING);
	else
		wq_queue_delayed(cpu, wq, dwork, delay);
	local_irq_restore(flags);
	return ret;
}

} // namespace tarvo
