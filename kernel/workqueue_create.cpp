// Creating and destroying workqueues, their active limits, the pools and
// system workqueues of start-up, freezing, and the dumps of busy
// workqueues and pools.
//
// Unbound workqueues share one pool per priority level whose workers may
// run on any CPU (a single pod of all CPUs, on this single-node system),
// each workqueue with one link to it.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "workqueue_internal.h"

namespace tarvo {

workqueue* system_wq;
workqueue* system_percpu_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_unbound_wq;
workqueue* system_dfl_wq;
workqueue* system_freezable_wq;
workqueue* system_power_efficient_wq;
workqueue* system_freezable_power_efficient_wq;
workqueue* system_bh_wq;
workqueue* system_bh_highpri_wq;

static bool wq_power_efficient = true;

// Links are aligned to 256 bytes: the item word keeps flags below the
// pointer.
static kmem_cache* pwq_cache;

// --- Pools ---------------------------------------------------------------------------------------

static void pool_init(wq_worker_pool* pool, int id, int cpu, int nice)
{
	spin_lock_init(&pool->lock);
	pool->id = id;
	pool->cpu = cpu;
	pool->node = -1;
	pool->nice = nice;
	pool->flags = POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	INIT_LIST_HEAD(&pool->workers);
	for (hlist_head& bucket : pool->busy_hash)
		INIT_HLIST_HEAD(&bucket);
	ida_init(&pool->worker_ida);
	pool_timers_init(pool);
}

// --- Links -----------------------------------------------------------------------------------

static pool_workqueue* pwq_create(workqueue* wq, wq_worker_pool* pool)
{
	auto* pwq = static_cast<pool_workqueue*>(kmem_cache_alloc_noprof(pwq_cache, GFP_KERNEL | __GFP_ZERO));
	if (!pwq)
		return nullptr;
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->mayday_node);
	// The rescuer's cursor: never run, marked as queued on this link.
	INIT_LIST_HEAD(&pwq->mayday_cursor.entry);
	pwq->mayday_cursor.func = nullptr;
	pwq->mayday_cursor.data = reinterpret_cast<unsigned long>(pwq) | WORK_PENDING | WORK_INACTIVE | WORK_PWQ;
	pwq->work_color = wq->work_color;
	list_add_tail(&pwq->pwqs_node, &wq->pwqs);
	return pwq;
}

static void wq_free(workqueue* wq)
{
	while (!list_empty(&wq->pwqs)) {
		pool_workqueue* pwq = pwq_of_node(wq->pwqs.next);
		list_del(&pwq->pwqs_node);
		kmem_cache_free(pwq_cache, pwq);
	}
	kfree(wq);
}

static int wq_alloc_pwqs(workqueue* wq)
{
	int highpri = (wq->flags & WQ_HIGH_PRIORITY) ? 1 : 0;
	wq_worker_pool* (*pool_of)(int cpu, int highpri) = (wq->flags & WQ_SOFTIRQ) ? bh_pool : cpu_pool;
	if (wq->flags & WQ_ANY_CPU) {
		wq->dfl_pwq = pwq_create(wq, unbound_pool(highpri));
		return wq->dfl_pwq ? 0 : -ENOMEM;
	}
	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask) {
		wq->cpu_pwq[cpu] = pwq_create(wq, pool_of(static_cast<int>(cpu), highpri));
		if (!wq->cpu_pwq[cpu])
			return -ENOMEM;
	}
	return 0;
}

// --- Active limits --------------------------------------------------------------------------------

static int wq_clamp_max_active(int max_active, unsigned int flags, const char* name)
{
	(void)flags;
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return max_active < 1 ? 1 : (max_active > WQ_MAX_ACTIVE ? WQ_MAX_ACTIVE : max_active);
}

// Workqueue mutex held: 0 while freezing for freezable workqueues; raising
// the limit activates waiting items link by link.
static void wq_adjust_max_active(workqueue* wq)
{
	int new_max = (wq_freezing && (wq->flags & WQ_FREEZE)) ? 0 : wq->saved_max_active;
	if (new_max == wq->max_active)
		return;
	WRITE_ONCE(wq->max_active, new_max);
	if (!new_max)
		return;
	bool activated;
	do {
		activated = false;
		pool_workqueue* pwq;
		for_each_pwq(pwq, wq) {
			spin_lock_irq(&pwq->pool->lock);
			if (pwq_activate_next_inactive(pwq)) {
				activated = true;
				(void)pool_kick_idle_worker(pwq->pool);
			}
			spin_unlock_irq(&pwq->pool->lock);
		}
	} while (activated);
}

void workqueue_set_max_active(workqueue* wq, int max_active)
{
	if (WARN_ON(wq->flags & WQ_STATE_ORDERED))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->lock);
	wq->saved_max_active = max_active;
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->lock);
}

// --- Creation and destruction --------------------------------------------------------------

static workqueue* wq_alloc_va(const char* fmt, unsigned int flags, int max_active, va_list args)
{
	if ((flags & WQ_SOFTIRQ) && WARN_ON_ONCE((flags & ~(WQ_SOFTIRQ | WQ_HIGH_PRIORITY)) || max_active))
		return nullptr;
	if ((flags & WQ_POWER_SAVING) && wq_power_efficient)
		flags |= WQ_ANY_CPU;
	auto* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), GFP_KERNEL));
	if (!wq)
		return nullptr;
	char name[WQ_NAME_LEN + 16];
	int len = vsnprintf(name, sizeof(name), fmt, args);
	(void)strscpy(wq->name, name);
	if (len >= static_cast<int>(WQ_NAME_LEN))
		pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);

	if (flags & WQ_SOFTIRQ) {
		max_active = 0x7fffffff;
	} else {
		max_active = max_active ? max_active : WQ_DFL_ACTIVE;
		max_active = wq_clamp_max_active(max_active, flags, wq->name);
	}
	wq->flags = flags;
	wq->max_active = max_active;
	wq->saved_max_active = max_active;
	mutex_init(&wq->lock);
	wq->flush_color = -1;
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	wq->flush_color = 0;

	mutex_lock(&wq_pools_mutex);
	if (wq_alloc_pwqs(wq) < 0) {
		mutex_unlock(&wq_pools_mutex);
		wq_free(wq);
		return nullptr;
	}
	mutex_lock(&wq->lock);
	wq->max_active = -1; // force the first adjustment
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->lock);
	list_add_tail_rcu(&wq->list, &workqueues);
	if (wq_online && wq_create_rescuer(wq) < 0) {
		list_del_rcu(&wq->list);
		mutex_unlock(&wq_pools_mutex);
		wq_free(wq);
		return nullptr;
	}
	mutex_unlock(&wq_pools_mutex);
	return wq;
}

workqueue* alloc_workqueue(const char* fmt, unsigned int flags, int max_active, ...)
{
	va_list args;
	va_start(args, max_active);
	workqueue* wq = wq_alloc_va(fmt, flags, max_active, args);
	va_end(args);
	return wq;
}

// One link, one active item: items run one at a time in queueing order.
workqueue* alloc_ordered_workqueue(const char* fmt, unsigned int flags, ...)
{
	va_list args;
	va_start(args, flags);
	workqueue* wq = wq_alloc_va(fmt, flags | WQ_ANY_CPU | WQ_STATE_ORDERED, 1, args);
	va_end(args);
	return wq;
}

static void wq_show_pwq(pool_workqueue* pwq);

static bool pwq_busy(pool_workqueue* pwq)
{
	for (int color : pwq->nr_in_flight)
		if (color)
			return true;
	return pwq->refcnt > 1 || pwq->nr_active || !list_empty(&pwq->inactive_works);
}

void destroy_workqueue(workqueue* wq)
{
	mutex_lock(&wq->lock);
	wq->flags |= WQ_STATE_DESTROYING;
	mutex_unlock(&wq->lock);
	drain_workqueue(wq);
	wq_stop_rescuer(wq);

	mutex_lock(&wq_pools_mutex);
	mutex_lock(&wq->lock);
	pool_workqueue* pwq;
	for_each_pwq(pwq, wq) {
		spin_lock_irq(&pwq->pool->lock);
		bool busy = pwq_busy(pwq);
		spin_unlock_irq(&pwq->pool->lock);
		if (busy) {
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			wq_show_pwq(pwq);
			mutex_unlock(&wq->lock);
			mutex_unlock(&wq_pools_mutex);
			wq_show_one(wq);
			return; // left in place rather than freed under its users
		}
	}
	mutex_unlock(&wq->lock);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pools_mutex);
	synchronize_rcu();
	wq_free(wq);
}

// --- Freezing --------------------------------------------------------------------------------

static void wq_adjust_all()
{
	workqueue* wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->lock);
		wq_adjust_max_active(wq);
		mutex_unlock(&wq->lock);
	}
}

void wq_freeze_begin()
{
	mutex_lock(&wq_pools_mutex);
	WARN_ON_ONCE(wq_freezing);
	wq_freezing = true;
	wq_adjust_all();
	mutex_unlock(&wq_pools_mutex);
}

bool wq_freeze_busy()
{
	bool busy = false;
	mutex_lock(&wq_pools_mutex);
	WARN_ON_ONCE(!wq_freezing);
	workqueue* wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZE))
			continue;
		pool_workqueue* pwq;
		for_each_pwq(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active > 0)
				busy = true;
		}
	}
	mutex_unlock(&wq_pools_mutex);
	return busy;
}

void wq_thaw()
{
	mutex_lock(&wq_pools_mutex);
	if (wq_freezing) {
		wq_freezing = false;
		wq_adjust_all();
	}
	mutex_unlock(&wq_pools_mutex);
}

// --- Start-up ---------------------------------------------------------------------------------

static workqueue* system_wq_create(const char* name, unsigned int flags, int max_active)
{
	workqueue* wq = alloc_workqueue("%s", flags, max_active, name);
	BUG_ON(!wq);
	return wq;
}

void workqueue_init_early()
{
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_PANIC,
				      nullptr);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask)
		for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
			pool_init(cpu_pool(static_cast<int>(cpu), highpri),
				  static_cast<int>(cpu) * NR_STD_WORKER_POOLS + highpri, static_cast<int>(cpu),
				  highpri ? HIGHPRI_NICE : 0);
	for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
		pool_init(unbound_pool(highpri), static_cast<int>(NR_CPUS) * NR_STD_WORKER_POOLS + highpri, -1,
			  highpri ? HIGHPRI_NICE : 0);
	for_each_cpu(cpu, cpu_possible_mask) {
		for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++) {
			wq_worker_pool* pool = bh_pool(static_cast<int>(cpu), highpri);
			pool_init(pool, static_cast<int>(BH_POOL_ID_BASE + cpu * NR_STD_WORKER_POOLS) + highpri,
				  static_cast<int>(cpu), highpri ? HIGHPRI_NICE : 0);
			pool->flags |= POOL_BH;
		}
	}

	system_wq = system_wq_create("events", 0, 0);
	system_percpu_wq = system_wq_create("events", 0, 0);
	system_highpri_wq = system_wq_create("events_highpri", WQ_HIGH_PRIORITY, 0);
	system_long_wq = system_wq_create("events_long", 0, 0);
	system_unbound_wq = system_wq_create("events_unbound", WQ_ANY_CPU, WQ_MAX_ACTIVE);
	system_dfl_wq = system_wq_create("events_unbound", WQ_ANY_CPU, WQ_MAX_ACTIVE);
	system_freezable_wq = system_wq_create("events_freezable", WQ_FREEZE, 0);
	system_power_efficient_wq = system_wq_create("events_power_efficient", WQ_POWER_SAVING, 0);
	system_freezable_power_efficient_wq =
		system_wq_create("events_freezable_pwr_efficient", WQ_FREEZE | WQ_POWER_SAVING, 0);
	system_bh_wq = system_wq_create("events_bh", WQ_SOFTIRQ, 0);
	system_bh_highpri_wq = system_wq_create("events_bh_highpri", WQ_SOFTIRQ | WQ_HIGH_PRIORITY, 0);
}

void pool_first_worker(wq_worker_pool* pool)
{
	BUG_ON(!pool_create_worker(pool));
	// Work queued before workers existed runs now.
	spin_lock_irq(&pool->lock);
	(void)pool_kick_idle_worker(pool);
	spin_unlock_irq(&pool->lock);
}

void workqueue_init()
{
	mutex_lock(&wq_pools_mutex);
	workqueue* wq;
	list_for_each_entry(wq, &workqueues, list)
		if (wq_create_rescuer(wq) < 0)
			pr_warn("workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_pools_mutex);

	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask)
		for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
			pool_first_worker(bh_pool(static_cast<int>(cpu), highpri));
	for_each_cpu(cpu, cpu_online_mask)
		wq_cpu_pools_associate(cpu);
	for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
		pool_first_worker(unbound_pool(highpri));
	wq_online = true;
}

// --- Dumps -----------------------------------------------------------------------------------

static void pr_cont_pool_info(wq_worker_pool* pool)
{
	if (pool->cpu >= 0)
		pr_cont(" cpus=%d", pool->cpu);
	else
		pr_cont(" cpus=0-%u", nr_cpu_ids - 1);
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x", pool->flags);
	if (pool->flags & POOL_BH)
		pr_cont(" bh%s", pool->nice < 0 ? "-hi" : "");
	else
		pr_cont(" nice=%d", pool->nice);
}

static void pr_cont_worker_id(wq_worker* worker)
{
	if (worker->pool && (worker->pool->flags & POOL_BH))
		pr_cont("bh%s", worker->pool->nice < 0 ? "-hi" : "");
	else
		pr_cont("%d%s", task_pid_of(worker->task), worker->rescue_wq ? "(RESCUER)" : "");
}

struct func_run {
	work_func_t func;
	long count;
	bool comma;
};

static void flush_func_run(func_run* run, bool* comma)
{
	if (!run->func)
		return;
	if (run->count == 1)
		pr_cont("%s %ps", *comma ? "," : "", reinterpret_cast<void*>(run->func));
	else
		pr_cont("%s %ld*%ps", *comma ? "," : "", run->count, reinterpret_cast<void*>(run->func));
	*comma = run->comma;
	run->func = nullptr;
	run->count = 0;
}

static void barrier_pid(work_item* work, bool* comma)
{
	pr_cont("%s BAR(%d)", *comma ? "," : "", wq_barrier_pid(work));
}

// One entry per item; runs of the same function fold into one.
static void pr_cont_work(work_item* work, func_run* run, bool* comma)
{
	if (work->func == run->func) {
		run->count++;
		run->comma = !(work_data(work) & WORK_LINKED);
		return;
	}
	flush_func_run(run, comma);
	if (is_flush_barrier(work)) {
		barrier_pid(work, comma);
		*comma = !(work_data(work) & WORK_LINKED);
		return;
	}
	run->func = work->func;
	run->count = 1;
	run->comma = !(work_data(work) & WORK_LINKED);
}

static void pr_cont_list(list_links* head, pool_workqueue* pwq, bool only_pwq)
{
	func_run run{};
	bool comma = false;
	work_item* work;
	list_for_each_entry(work, head, entry) {
		if (only_pwq && work_queued_pwq(work) != pwq)
			continue;
		pr_cont_work(work, &run, &comma);
	}
	flush_func_run(&run, &comma);
}

static void wq_show_pwq(pool_workqueue* pwq)
{
	wq_worker_pool* pool = pwq->pool;
	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	bool has_in_flight = false;
	for (hlist_head& bucket : pool->busy_hash)
		for (hlist_node* n = bucket.first; n; n = n->next)
			if (entry_of(n, wq_worker, hentry)->current_pwq == pwq)
				has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (hlist_head& bucket : pool->busy_hash) {
			for (hlist_node* n = bucket.first; n; n = n->next) {
				wq_worker* worker = entry_of(n, wq_worker, hentry);
				if (worker->current_pwq != pwq)
					continue;
				pr_cont(" %s", comma ? "," : "");
				pr_cont_worker_id(worker);
				pr_cont(":%ps", reinterpret_cast<void*>(worker->current_func));
				pr_cont_list(&worker->scheduled, pwq, false);
				comma = true;
			}
		}
		pr_cont("\n");
	}
	bool has_pending = false;
	work_item* work;
	list_for_each_entry(work, &pool->worklist, entry)
		if (work_queued_pwq(work) == pwq)
			has_pending = true;
	if (has_pending) {
		pr_info("    pending:");
		pr_cont_list(&pool->worklist, pwq, true);
		pr_cont("\n");
	}
	if (!list_empty(&pwq->inactive_works)) {
		pr_info("    inactive:");
		pr_cont_list(&pwq->inactive_works, pwq, false);
		pr_cont("\n");
	}
}

void wq_show_one(workqueue* wq)
{
	bool idle = true;
	pool_workqueue* pwq;
	for_each_pwq(pwq, wq)
		if (pwq->nr_active || !list_empty(&pwq->inactive_works))
			idle = false;
	if (idle)
		return;
	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	for_each_pwq(pwq, wq) {
		unsigned long flags;
		spin_lock_irqsave(&pwq->pool->lock, flags);
		if (pwq->nr_active || !list_empty(&pwq->inactive_works))
			wq_show_pwq(pwq);
		spin_unlock_irqrestore(&pwq->pool->lock, flags);
	}
}

static void wq_show_pool(wq_worker_pool* pool)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->worker_count == pool->idle_count) {
		spin_unlock_irqrestore(&pool->lock, flags);
		return;
	}
	unsigned long hung = list_empty(&pool->worklist) ? 0 : (jiffies - pool->watchdog_ts) / HZ;
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->worker_count);
	if (pool->manager)
		pr_cont(" manager: %d", task_pid_of(pool->manager->task));
	bool first = true;
	wq_worker* worker;
	list_for_each_entry(worker, &pool->idle_list, idle_entry) {
		pr_cont(" %s", first ? "idle: " : "");
		pr_cont_worker_id(worker);
		first = false;
	}
	pr_cont("\n");
	spin_unlock_irqrestore(&pool->lock, flags);
}

void wq_show_all()
{
	pr_info("Showing busy workqueues and worker pools:\n");
	workqueue* wq;
	list_for_each_entry(wq, &workqueues, list)
		wq_show_one(wq);
	for (int id = 0; id < nr_pools(); id++) {
		wq_worker_pool* pool = pool_by_id(id);
		if (pool->worker_count || !list_empty(&pool->worklist))
			wq_show_pool(pool);
	}
}

void wq_show_freezable()
{
	pr_info("Showing freezable workqueues that are still busy:\n");
	workqueue* wq;
	list_for_each_entry(wq, &workqueues, list)
		if (wq->flags & WQ_FREEZE)
			wq_show_one(wq);
}

} // namespace tarvo
