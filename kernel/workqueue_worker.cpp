// Workqueue workers: the worker loop and the running of one item, the
// concurrency management that keeps one worker of a pool runnable while
// there is work (the scheduler reports when a worker blocks and wakes),
// CPU-intensive marking, worker creation by the pool's manager, and the
// mayday timer and rescuer threads that keep memory-reclaim workqueues
// moving when no worker can be created.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "workqueue_internal.h"

namespace tarvo {

bool wq_fail_worker_creation;
unsigned long wq_cpu_intensive_thresh_us = 10000;

void pool_busy_add(wq_worker_pool* pool, wq_worker* worker, work_item* work);

// --- Workers by task ------------------------------------------------------------------------

constexpr unsigned int TASK_HASH_BITS = 6;
static hlist_head workers_by_task[1U << TASK_HASH_BITS];
static DEFINE_SPINLOCK(workers_by_task_lock);

static void hnode_unlink(hlist_node* n)
{
	__hlist_del(n);
	INIT_HLIST_NODE(n);
}

static unsigned int task_bucket(const task_struct* task)
{
	return static_cast<unsigned int>((reinterpret_cast<u64>(task) * 0x61c8864680b583ebULL) >> (64 - TASK_HASH_BITS));
}

static void worker_register_task(wq_worker* worker)
{
	unsigned long flags;
	spin_lock_irqsave(&workers_by_task_lock, flags);
	hlist_add_head(&worker->task_link, &workers_by_task[task_bucket(worker->task)]);
	spin_unlock_irqrestore(&workers_by_task_lock, flags);
}

static void worker_unregister_task(wq_worker* worker)
{
	unsigned long flags;
	spin_lock_irqsave(&workers_by_task_lock, flags);
	hnode_unlink(&worker->task_link);
	spin_unlock_irqrestore(&workers_by_task_lock, flags);
}

static wq_worker* worker_of_task(const task_struct* task)
{
	unsigned long flags;
	wq_worker* found = nullptr;
	spin_lock_irqsave(&workers_by_task_lock, flags);
	for (hlist_node* n = workers_by_task[task_bucket(task)].first; n; n = n->next) {
		wq_worker* w = entry_of(n, wq_worker, task_link);
		if (w->task == task) {
			found = w;
			break;
		}
	}
	spin_unlock_irqrestore(&workers_by_task_lock, flags);
	return found;
}

wq_worker* wq_current_worker() { return worker_of_task(get_current()); }

bool current_is_workqueue_rescuer()
{
	wq_worker* worker = wq_current_worker();
	return worker && worker->rescue_wq;
}

void set_worker_desc(const char* fmt, ...)
{
	wq_worker* worker = wq_current_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
}

// --- Flags and the running count -----------------------------------------------------------

// Pool lock held.
static void worker_set_flags(wq_worker* worker, unsigned int flags)
{
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->running_count--;
	worker->flags |= flags;
}

static void worker_clr_flags(wq_worker* worker, unsigned int flags)
{
	unsigned int old = worker->flags;
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (old & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->running_count++;
}

// --- Idle ----------------------------------------------------------------------------------

static void worker_go_idle(wq_worker* worker)
{
	wq_worker_pool* pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&worker->scheduled)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->idle_count++;
	worker->last_active = jiffies;
	list_add(&worker->idle_entry, &pool->idle_list);
	WARN_ON_ONCE(pool->worker_count == pool->idle_count && pool->running_count);
}

static void worker_wake_busy(wq_worker* worker)
{
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker->flags &= ~WORKER_IDLE;
	worker->pool->idle_count--;
	list_del_init(&worker->idle_entry);
}

// --- Running items --------------------------------------------------------------------------

bool worker_claim_work(work_item* work, wq_worker* worker, work_item** nextp)
{
	wq_worker_pool* pool = worker->pool;
	if (work->func == nullptr && (work_data(work) & WORK_PWQ) && work == &work_queued_pwq(work)->mayday_cursor) {
		// A rescuer's cursor is never run.
		WARN_ON_ONCE(worker->rescue_wq);
		if (nextp)
			*nextp = list_next_entry(work, entry);
		list_del_init(&work->entry);
		return false;
	}
	wq_worker* collision = pool_find_running_worker(pool, work);
	if (collision) {
		work_move_with_linked(work, &collision->scheduled, nextp);
		return false;
	}
	work_move_with_linked(work, &worker->scheduled, nextp);
	return true;
}

// Pool lock held on entry and exit.
static void worker_run_one(wq_worker* worker, work_item* work)
{
	pool_workqueue* pwq = work_queued_pwq(work);
	wq_worker_pool* pool = worker->pool;
	unsigned long saved = work_data(work);

	pool_busy_add(pool, worker, work);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_at = wq_thread_cpu_time(worker->task);
	worker->current_color = work_color_of(saved);
	(void)strscpy(worker->desc, pwq->wq->name, sizeof(worker->desc));
	list_del_init(&work->entry);
	if (pwq->wq->flags & WQ_CPU_HEAVY)
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	(void)pool_kick_idle_worker(pool);
	work_set_offq(work, work_offq_data(pool->id, 0, pool->flags & POOL_BH));

	spin_unlock_irq(&pool->lock);
	worker->current_func(work);
	unsigned int leaked = static_cast<unsigned int>(preempt_count()) & ~PREEMPT_NEED_RESCHED;
	if (worker->task && leaked) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       worker->desc, task_pid_of(worker->task), leaked, 0, 0, 0, 0, reinterpret_cast<void*>(worker->current_func));
		dump_stack();
	}
	spin_lock_irq(&pool->lock);

	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	hnode_unlink(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = WORK_COLOR_NONE;
	pwq_retire_work(pwq, saved);
}

void worker_run_scheduled(wq_worker* worker)
{
	worker->pool->watchdog_ts = jiffies;
	while (!list_empty(&worker->scheduled))
		worker_run_one(worker, list_first_entry(&worker->scheduled, work_item, entry));
}

// --- Creation ------------------------------------------------------------------------------

int worker_format_name(char* buf, size_t size, const wq_worker* worker)
{
	const wq_worker_pool* pool = worker->pool;
	if (worker->rescue_wq)
		return snprintf(buf, size, "kworker/R-%s", worker->rescue_wq->name);
	if (!pool)
		return snprintf(buf, size, "kworker/dying");
	if (pool->cpu >= 0)
		return snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id, pool->nice < 0 ? "H" : "");
	return snprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
}

static wq_worker* worker_alloc()
{
	auto* worker = static_cast<wq_worker*>(kzalloc(sizeof(wq_worker), GFP_KERNEL));
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->idle_entry);
	INIT_LIST_HEAD(&worker->scheduled);
	INIT_LIST_HEAD(&worker->node);
	INIT_HLIST_NODE(&worker->task_link);
	worker->flags = WORKER_PREP;
	worker->current_color = WORK_COLOR_NONE;
	return worker;
}

static int worker_main_loop(void* arg);

static void worker_join_pool(wq_worker* worker, wq_worker_pool* pool)
{
	mutex_lock(&wq_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	worker_join_cpu(worker, pool);
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_attach_mutex);
}

static void worker_leave_pool(wq_worker* worker)
{
	mutex_lock(&wq_attach_mutex);
	list_del_init(&worker->node);
	worker->pool = nullptr;
	mutex_unlock(&wq_attach_mutex);
	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
}

wq_worker* pool_create_worker(wq_worker_pool* pool)
{
	int id = ida_alloc_range(&pool->worker_ida, 0, 0x7fffffff, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	wq_worker* worker = worker_alloc();
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		ida_free(&pool->worker_ida, static_cast<unsigned int>(id));
		return nullptr;
	}
	worker->id = id;
	worker->pool = pool;
	if (pool->flags & POOL_BH) {
		// Run from the softirq: no thread.
		worker_join_pool(worker, pool);
		spin_lock_irq(&pool->lock);
		pool->worker_count++;
		worker_go_idle(worker);
		spin_unlock_irq(&pool->lock);
		return worker;
	}
	char name[42];
	(void)worker_format_name(name, sizeof(name), worker);
	task_struct* task = wq_fail_worker_creation ? static_cast<task_struct*>(ERR_PTR(-EAGAIN))
						   : wq_thread_create(worker_main_loop, worker, pool->cpu, pool->nice, name);
	if (IS_ERR(task)) {
		if (PTR_ERR(task) == -EINTR)
			pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", name);
		else
			pr_err_once("workqueue: Failed to create a worker thread: %pe", task);
		ida_free(&pool->worker_ida, static_cast<unsigned int>(id));
		kfree(worker);
		return nullptr;
	}
	worker->task = task;
	worker_register_task(worker);
	worker_join_pool(worker, pool);

	spin_lock_irq(&pool->lock);
	pool->worker_count++;
	worker_go_idle(worker);
	spin_unlock_irq(&pool->lock);
	wq_thread_start(task);
	return worker;
}

// The manager: entered and left with the pool lock held.
static void manager_create_workers(wq_worker_pool* pool)
{
	do {
		spin_unlock_irq(&pool->lock);
		mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
		for (;;) {
			if (pool_create_worker(pool))
				break;
			spin_lock_irq(&pool->lock);
			bool needed = pool_needs_new_worker(pool);
			spin_unlock_irq(&pool->lock);
			if (!needed)
				break;
			set_current_state(TASK_INTERRUPTIBLE);
			(void)schedule_timeout(CREATE_COOLDOWN);
			spin_lock_irq(&pool->lock);
			needed = pool_needs_new_worker(pool);
			spin_unlock_irq(&pool->lock);
			if (!needed)
				break;
		}
		timer_delete_sync(&pool->mayday_timer);
		spin_lock_irq(&pool->lock);
	} while (pool_needs_new_worker(pool));
}

static bool worker_manage(wq_worker* worker)
{
	wq_worker_pool* pool = worker->pool;
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	manager_create_workers(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	return true;
}

// --- The worker loop -----------------------------------------------------------------------

constexpr int BH_MAX_ROUNDS = 10;

// Pool lock held: runs items as a concurrency-managed worker while the pool
// keeps one running; with a round limit (bottom-half passes) also for at
// most that many rounds within one tick.
static void worker_run_batch(wq_worker* worker, int max_rounds)
{
	wq_worker_pool* pool = worker->pool;
	unsigned long end = jiffies + 1;
	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	for (int round = 1;; round++) {
		work_item* work = list_first_entry(&pool->worklist, work_item, entry);
		if (worker_claim_work(work, worker, nullptr))
			worker_run_scheduled(worker);
		if (!pool_keep_running(pool))
			break;
		if (max_rounds && (round >= max_rounds || !time_before(jiffies, end)))
			break;
	}
	worker_set_flags(worker, WORKER_PREP);
}

static int worker_main_loop(void* arg)
{
	auto* worker = static_cast<wq_worker*>(arg);
	wq_worker_pool* pool = worker->pool;
	for (;;) {
		spin_lock_irq(&pool->lock);
		if (unlikely(worker->flags & WORKER_DIE)) {
			spin_unlock_irq(&pool->lock);
			worker_unregister_task(worker);
			worker_leave_pool(worker);
			ida_free(&pool->worker_ida, static_cast<unsigned int>(worker->id));
			kfree(worker);
			return 0;
		}
		worker_wake_busy(worker);
	recheck:
		if (pool_needs_runner(pool)) {
			if (!pool->idle_count && worker_manage(worker))
				goto recheck;
			worker_run_batch(worker, 0);
		}
		worker_go_idle(worker);
		__set_current_state(WORKER_SLEEP_STATE);
		spin_unlock_irq(&pool->lock);
		schedule();
	}
}

// --- Bottom-half pools ------------------------------------------------------------------

void bh_worker_run(wq_worker* worker)
{
	wq_worker_pool* pool = worker->pool;
	spin_lock_irq(&pool->lock);
	worker_wake_busy(worker);
	if (pool_needs_runner(pool))
		worker_run_batch(worker, BH_MAX_ROUNDS);
	worker_go_idle(worker);
	// Raises the softirq again when work is left.
	(void)pool_kick_idle_worker(pool);
	spin_unlock_irq(&pool->lock);
}

void wq_softirq_run(int highpri)
{
	wq_worker_pool* pool = bh_pool(static_cast<int>(raw_smp_processor_id()), highpri);
	spin_lock_irq(&pool->lock);
	bool run = pool_needs_runner(pool) && !list_empty(&pool->idle_list);
	wq_worker* worker = run ? list_first_entry(&pool->idle_list, wq_worker, idle_entry) : nullptr;
	spin_unlock_irq(&pool->lock);
	if (worker)
		bh_worker_run(worker);
}

// --- Concurrency management ----------------------------------------------------------------

void wq_worker_blocking(task_struct* task)
{
	wq_worker* worker = worker_of_task(task);
	if (!worker || (worker->flags & WORKER_NOT_RUNNING) || worker->sleeping || !worker->pool)
		return;
	worker->sleeping = 1;
	wq_worker_pool* pool = worker->pool;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (!(worker->flags & WORKER_NOT_RUNNING)) {
		pool->running_count--;
		(void)pool_kick_idle_worker(pool);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
}

void wq_worker_woke(task_struct* task)
{
	wq_worker* worker = worker_of_task(task);
	if (!worker || !worker->sleeping)
		return;
	wq_worker_pool* pool = worker->pool;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (!(worker->flags & WORKER_NOT_RUNNING))
		pool->running_count++;
	spin_unlock_irqrestore(&pool->lock, flags);
	if (worker->task)
		worker->current_at = wq_thread_cpu_time(worker->task);
	worker->sleeping = 0;
}

void wq_worker_tick_check(task_struct* task)
{
	wq_worker* worker = worker_of_task(task);
	if (!worker || !worker->current_func || !wq_cpu_intensive_thresh_us)
		return;
	if ((worker->flags & WORKER_NOT_RUNNING) || worker->sleeping)
		return;
	if (wq_thread_cpu_time(task) - worker->current_at < wq_cpu_intensive_thresh_us * 1000)
		return;
	wq_worker_pool* pool = worker->pool;
	spin_lock(&pool->lock);
	worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	(void)pool_kick_idle_worker(pool);
	spin_unlock(&pool->lock);
}

// --- Mayday and rescuers ------------------------------------------------------------------

// Pool and mayday locks held.
static void send_mayday(work_item* work)
{
	pool_workqueue* pwq = work_queued_pwq(work);
	workqueue* wq = pwq->wq;
	if (!wq->rescuer || !list_empty(&pwq->mayday_node))
		return;
	pwq_get(pwq);
	list_add_tail(&pwq->mayday_node, &wq->maydays);
	wake_up_process(wq->rescuer->task);
}

static void pool_mayday_timer_fn(timer_list* timer)
{
	wq_worker_pool* pool = entry_of(timer, wq_worker_pool, mayday_timer);
	spin_lock(&pool->lock);
	spin_lock(&wq_mayday_lock);
	if (pool_needs_new_worker(pool)) {
		work_item* work;
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	spin_unlock(&wq_mayday_lock);
	spin_unlock(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

void pool_timers_init(wq_worker_pool* pool) { timer_setup(&pool->mayday_timer, pool_mayday_timer_fn, 0); }

// Claims the next item of `pwq` after its cursor; pool lock held.
static bool rescuer_claim_next(wq_worker* rescuer, pool_workqueue* pwq)
{
	wq_worker_pool* pool = pwq->pool;
	work_item* cursor = &pwq->mayday_cursor;
	if (!pwq->nr_active || !pool_needs_new_worker(pool))
		return false;
	work_item* work;
	if (list_empty(&cursor->entry))
		work = list_first_entry(&pool->worklist, work_item, entry);
	else
		work = list_next_entry(cursor, entry);
	while (&work->entry != &pool->worklist) {
		work_item* next;
		if (work != cursor && work_queued_pwq(work) == pwq) {
			if (worker_claim_work(work, rescuer, &next)) {
				// The cursor sits before what followed the claimed chain.
				list_del_init(&cursor->entry);
				list_add_tail(&cursor->entry, &next->entry);
				return true;
			}
			work = next;
			continue;
		}
		work = list_next_entry(work, entry);
	}
	return false;
}

static void rescuer_serve(wq_worker* rescuer, pool_workqueue* pwq)
{
	workqueue* wq = rescuer->rescue_wq;
	wq_worker_pool* pool = pwq->pool;
	worker_join_pool(rescuer, pool);
	spin_lock_irq(&pool->lock);
	WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
	int turns = 0;
	while (rescuer_claim_next(rescuer, pwq)) {
		worker_run_scheduled(rescuer);
		if (++turns > RESCUER_BATCH && pwq->nr_active && pool_needs_new_worker(pool)) {
			spin_lock(&wq_mayday_lock);
			bool others = !list_empty(&wq->maydays);
			if (others && wq->rescuer && list_empty(&pwq->mayday_node)) {
				pwq_get(pwq);
				list_add_tail(&pwq->mayday_node, &wq->maydays);
			}
			spin_unlock(&wq_mayday_lock);
			if (others)
				break;
		}
	}
	if (!list_empty(&pwq->mayday_cursor.entry) && list_empty(&pwq->mayday_node))
		list_del_init(&pwq->mayday_cursor.entry);
	(void)pool_kick_idle_worker(pool);
	spin_unlock_irq(&pool->lock);
	worker_leave_pool(rescuer);
	spin_lock_irq(&pool->lock);
	pwq_put(pwq);
	spin_unlock_irq(&pool->lock);
}

static int rescuer_main_loop(void* arg)
{
	auto* rescuer = static_cast<wq_worker*>(arg);
	workqueue* wq = rescuer->rescue_wq;
	for (;;) {
		set_current_state(WORKER_SLEEP_STATE);
		bool stop = READ_ONCE(rescuer->flags) & WORKER_DIE;
		spin_lock_irq(&wq_mayday_lock);
		while (!list_empty(&wq->maydays)) {
			pool_workqueue* pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
			__set_current_state(TASK_RUNNING);
			list_del_init(&pwq->mayday_node);
			spin_unlock_irq(&wq_mayday_lock);
			rescuer_serve(rescuer, pwq);
			spin_lock_irq(&wq_mayday_lock);
		}
		spin_unlock_irq(&wq_mayday_lock);
		if (stop) {
			__set_current_state(TASK_RUNNING);
			worker_unregister_task(rescuer);
			complete(rescuer->rescue_done);
			return 0;
		}
		WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
		schedule();
	}
}

int wq_create_rescuer(workqueue* wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	wq_worker* rescuer = worker_alloc();
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	char name[42];
	(void)worker_format_name(name, sizeof(name), rescuer);
	task_struct* task = wq_thread_create(rescuer_main_loop, rescuer, -1, HIGHPRI_NICE, name);
	if (IS_ERR(task)) {
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, task);
		kfree(rescuer);
		return static_cast<int>(PTR_ERR(task));
	}
	rescuer->task = task;
	worker_register_task(rescuer);
	wq->rescuer = rescuer;
	wq_thread_start(task);
	return 0;
}

// Empties the mayday list and ends the rescuer thread.
void wq_stop_rescuer(workqueue* wq)
{
	wq_worker* rescuer = wq->rescuer;
	if (!rescuer)
		return;
	completion done;
	init_completion(&done);
	rescuer->rescue_done = &done;
	spin_lock_irq(&wq_mayday_lock);
	wq->rescuer = nullptr;
	spin_unlock_irq(&wq_mayday_lock);
	WRITE_ONCE(rescuer->flags, rescuer->flags | WORKER_DIE);
	wake_up_process(rescuer->task);
	wait_for_completion(&done);
	kfree(rescuer);
}

} // namespace tarvo
