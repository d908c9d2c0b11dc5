// The workqueue core: the item word, the pools and their identifiers, the
// choice of pool when queueing and the non-reentrance rule, the active
// limit of each link, and the release of a finished item.
#include <tarvo/bug.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>

#include "workqueue_internal.h"

namespace tarvo {

DEFINE_SPINLOCK(wq_mayday_lock);
DEFINE_MUTEX(wq_pools_mutex);
DEFINE_MUTEX(wq_attach_mutex);
LIST_HEAD(workqueues);
bool wq_online;
bool wq_freezing;

// Identifier order: per CPU normal and high priority, then the two unbound
// pools, then per CPU the two bottom-half pools. The identifier is the index.
static wq_worker_pool cpu_pools[NR_CPUS][NR_STD_WORKER_POOLS];
static wq_worker_pool unbound_pools[NR_STD_WORKER_POOLS];
static wq_worker_pool bh_pools[NR_CPUS][NR_STD_WORKER_POOLS];

constexpr long CPU_POOLS = NR_CPUS * NR_STD_WORKER_POOLS;
constexpr long BH_POOLS_BASE = BH_POOL_ID_BASE;

wq_worker_pool* cpu_pool(int cpu, int highpri) { return &cpu_pools[cpu][highpri]; }
wq_worker_pool* unbound_pool(int highpri) { return &unbound_pools[highpri]; }
wq_worker_pool* bh_pool(int cpu, int highpri) { return &bh_pools[cpu][highpri]; }
int nr_pools() { return static_cast<int>(BH_POOLS_BASE + CPU_POOLS); }

wq_worker_pool* pool_by_id(long id)
{
	if (id < 0 || id >= nr_pools())
		return nullptr;
	if (id >= BH_POOLS_BASE)
		return &bh_pools[(id - BH_POOLS_BASE) / NR_STD_WORKER_POOLS][(id - BH_POOLS_BASE) % NR_STD_WORKER_POOLS];
	if (id >= CPU_POOLS)
		return &unbound_pools[id - CPU_POOLS];
	return &cpu_pools[id / NR_STD_WORKER_POOLS][id % NR_STD_WORKER_POOLS];
}

// --- The item word -----------------------------------------------------------------------

pool_workqueue* work_queued_pwq(const work_item* work)
{
	unsigned long data = work_data(work);
	if (!(data & WORK_PWQ))
		return nullptr;
	return reinterpret_cast<pool_workqueue*>(data & ~((1UL << WORK_PWQ_SHIFT) - 1));
}

wq_worker_pool* work_last_pool(const work_item* work)
{
	unsigned long data = work_data(work);
	if (data & WORK_PWQ)
		return reinterpret_cast<pool_workqueue*>(data & ~((1UL << WORK_PWQ_SHIFT) - 1))->pool;
	long id = static_cast<long>((data >> WORK_OFFQ_POOL_SHIFT) & WORK_OFFQ_POOL_NONE);
	if (id == static_cast<long>(WORK_OFFQ_POOL_NONE))
		return nullptr;
	return pool_by_id(id);
}

void work_set_offq(work_item* work, unsigned long offq)
{
	__atomic_store_n(&work->data, offq, __ATOMIC_RELEASE);
	smp_mb();
}

static void work_set_pwq(work_item* work, pool_workqueue* pwq, unsigned long extra)
{
	WARN_ON_ONCE(!work_pending(work));
	work_set_data(work, reinterpret_cast<unsigned long>(pwq) | WORK_PENDING | WORK_PWQ | extra);
}

// --- Busy workers ----------------------------------------------------------------------------

static unsigned int busy_bucket(const work_item* work)
{
	return static_cast<unsigned int>((reinterpret_cast<u64>(work) * 0x61c8864680b583ebULL) >> (64 - BUSY_HASH_BITS));
}

// A worker runs an item only if both the address and the function match:
// a freed item reused at the same address is another item.
wq_worker* pool_find_running_worker(wq_worker_pool* pool, work_item* work)
{
	hlist_node* n;
	for (n = pool->busy_hash[busy_bucket(work)].first; n; n = n->next) {
		wq_worker* w = entry_of(n, wq_worker, hentry);
		if (w->current_work == work && w->current_func == work->func)
			return w;
	}
	return nullptr;
}

void pool_busy_add(wq_worker_pool* pool, wq_worker* worker, work_item* work)
{
	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_bucket(work)]);
}

// --- Link references --------------------------------------------------------------------------

void pwq_get(pool_workqueue* pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

// Links live until their workqueue is destroyed, which drops the base
// reference last; nothing is released here.
void pwq_put(pool_workqueue* pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt--;
}

// --- Kicking and activation ---------------------------------------------------------------

bool pool_kick_idle_worker(wq_worker_pool* pool)
{
	if (!pool_needs_runner(pool) || list_empty(&pool->idle_list))
		return false;
	if (pool->flags & POOL_BH) {
		// Bottom-half pools run from their level's softirq on their CPU
		// (items are queued on the current CPU's pool).
		softirq_raise_irqoff(pool->nice < 0 ? SOFTIRQ_HI : SOFTIRQ_TASKLET);
		return true;
	}
	wq_worker* worker = list_first_entry(&pool->idle_list, wq_worker, idle_entry);
	return wake_up_process(worker->task);
}

static bool pwq_try_take_active(pool_workqueue* pwq)
{
	if (pwq->nr_active >= pwq->wq->max_active)
		return false;
	pwq->nr_active++;
	return true;
}

void work_move_with_linked(work_item* work, list_links* head, work_item** nextp)
{
	work_item* n;
	for (;;) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(work_data(work) & WORK_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

static void pwq_activate_work(pool_workqueue* pwq, work_item* work)
{
	wq_worker_pool* pool = pwq->pool;
	if (list_empty(&pool->worklist))
		pool->watchdog_ts = jiffies;
	work_move_with_linked(work, &pool->worklist, nullptr);
	work_set_data(work, work_data(work) & ~WORK_INACTIVE);
}

bool pwq_activate_next_inactive(pool_workqueue* pwq)
{
	if (list_empty(&pwq->inactive_works))
		return false;
	if (!pwq_try_take_active(pwq))
		return false;
	pwq_activate_work(pwq, list_first_entry(&pwq->inactive_works, work_item, entry));
	return true;
}

// --- Flush accounting ----------------------------------------------------------------------

static void pwq_flush_color_done(pool_workqueue* pwq)
{
	workqueue* wq = pwq->wq;
	pwq->flush_color = -1;
	if (__atomic_sub_fetch(&wq->nr_pwqs_to_flush, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&wq->first_flusher->done);
}

void pwq_retire_work(pool_workqueue* pwq, unsigned long saved_data)
{
	int color = work_color_of(saved_data);
	if (!(saved_data & WORK_INACTIVE)) {
		pwq->nr_active--;
		(void)pwq_activate_next_inactive(pwq);
	}
	pwq->nr_in_flight[color]--;
	if (color == pwq->flush_color && !pwq->nr_in_flight[color])
		pwq_flush_color_done(pwq);
	pwq_put(pwq);
}

// --- Enqueue -------------------------------------------------------------------------------------

void wq_insert_work(pool_workqueue* pwq, work_item* work, list_links* head, unsigned long extra)
{
	work_set_pwq(work, pwq, extra);
	list_add_tail(&work->entry, head);
	pwq_get(pwq);
}

// A worker of this workqueue queueing (chained work) while it drains.
static bool is_chained_work(workqueue* wq)
{
	wq_worker* worker = wq_current_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_cpu(workqueue* wq, int cpu)
{
	if (cpu != WORK_CPU_ANY)
		return cpu;
	(void)wq;
	return static_cast<int>(raw_smp_processor_id());
}

static pool_workqueue* wq_pwq_for(workqueue* wq, int cpu)
{
	if (wq->flags & WQ_ANY_CPU)
		return wq->dfl_pwq;
	return wq->cpu_pwq[cpu];
}

// Interrupts off, pending bit owned by the caller. Refused (the caller
// gives the pending bit back) when the workqueue is being destroyed or
// drained and this is not chained work.
static bool wq_enqueue(int req_cpu, workqueue* wq, work_item* work)
{
	if (unlikely(wq->flags & (WQ_STATE_DESTROYING | WQ_STATE_DRAINING)) && WARN_ON_ONCE(!is_chained_work(wq)))
		return false;

	int cpu = wq_select_cpu(wq, req_cpu);
	pool_workqueue* pwq = wq_pwq_for(wq, cpu);
	wq_worker_pool* pool = pwq->pool;

	// Non-reentrance: while a worker of another pool runs this item, the
	// item goes behind it there.
	wq_worker_pool* last_pool = work_last_pool(work);
	if (last_pool && last_pool != pool && !(wq->flags & WQ_STATE_ORDERED)) {
		spin_lock(&last_pool->lock);
		wq_worker* worker = pool_find_running_worker(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		} else {
			spin_unlock(&last_pool->lock);
			spin_lock(&pool->lock);
		}
	} else {
		spin_lock(&pool->lock);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		spin_unlock(&pool->lock);
		return false;
	}

	pwq->nr_in_flight[pwq->work_color]++;
	unsigned long extra = static_cast<unsigned long>(pwq->work_color) << WORK_COLOR_SHIFT;
	if (list_empty(&pwq->inactive_works) && pwq_try_take_active(pwq)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		wq_insert_work(pwq, work, &pool->worklist, extra);
		(void)pool_kick_idle_worker(pool);
	} else {
		wq_insert_work(pwq, work, &pwq->inactive_works, extra | WORK_INACTIVE);
	}
	spin_unlock(&pool->lock);
	return true;
}

void wq_enqueue_work(int cpu, workqueue* wq, work_item* work)
{
	if (!wq_enqueue(cpu, wq, work)) {
		// Not queued: give the pending bit back so the item is not lost.
		work_set_offq(work, work_data(work) & ~WORK_PENDING);
	}
}

static bool work_is_disabled(const work_item* work)
{
	unsigned long data = work_data(work);
	return !(data & WORK_PWQ) && work_offq_disable(data);
}

// Claims the pending bit; a disabled item gives it back at once.
static bool work_claim_enabled(work_item* work)
{
	if (!work_claim_pending(work))
		return false;
	if (work_is_disabled(work)) {
		work_set_offq(work, work_data(work) & ~WORK_PENDING);
		return false;
	}
	return true;
}

bool queue_work_on(int cpu, workqueue* wq, work_item* work)
{
	unsigned long flags;
	local_irq_save(flags);
	bool queued = false;
	if (work_claim_enabled(work)) {
		// A refused enqueue gives the pending bit back: never reported
		// as queued while lost.
		queued = wq_enqueue(cpu, wq, work);
		if (!queued)
			work_set_offq(work, work_data(work) & ~WORK_PENDING);
	}
	local_irq_restore(flags);
	return queued;
}

bool queue_work_node(int node, workqueue* wq, work_item* work)
{
	WARN_ON_ONCE(!(wq->flags & WQ_ANY_CPU));
	return queue_work_on(node == 0 ? static_cast<int>(raw_smp_processor_id()) : WORK_CPU_ANY, wq, work);
}

// --- Delayed and RCU items ----------------------------------------------------------------

void delayed_work_timer_fn(timer_list* timer)
{
	delayed_work* dwork = entry_of(timer, delayed_work, timer);
	wq_enqueue_work(dwork->cpu, dwork->wq, &dwork->work);
}

// The pending bit is owned; interrupts are off.
void wq_queue_delayed(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
	timer_list* timer = &dwork->timer;
	work_item* work = &dwork->work;
	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));
	if (!delay) {
		wq_enqueue_work(cpu, wq, work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_ANY)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay)
{
	unsigned long flags;
	local_irq_save(flags);
	bool queued = work_claim_enabled(&dwork->work);
	if (queued)
		wq_queue_delayed(cpu, wq, dwork, delay);
	local_irq_restore(flags);
	return queued;
}

static void rcu_work_rcufn(rcu_head* rcu)
{
	rcu_work* rwork = entry_of(rcu, rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	wq_enqueue_work(WORK_CPU_ANY, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

bool queue_rcu_work(workqueue* wq, rcu_work* rwork)
{
	work_item* work = &rwork->work;
	if (!work_claim_pending(work))
		return false;
	if (WARN_ON_ONCE(work_is_disabled(work))) {
		work_set_offq(work, work_data(work) & ~WORK_PENDING);
		return false;
	}
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

// --- Queries -----------------------------------------------------------------------------------

unsigned int work_busy(work_item* work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	wq_worker_pool* pool = work_last_pool(work);
	if (pool) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool_find_running_worker(pool, work))
			ret |= WORK_BUSY_RUNNING;
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	return ret;
}

work_item* current_work()
{
	wq_worker* worker = wq_current_worker();
	return worker ? worker->current_work : nullptr;
}

bool workqueue_congested(int cpu, workqueue* wq)
{
	if (cpu == WORK_CPU_ANY)
		cpu = static_cast<int>(raw_smp_processor_id());
	pool_workqueue* pwq = wq_pwq_for(wq, cpu);
	return !list_empty(&pwq->inactive_works);
}

const char* workqueue_name(const workqueue* wq) { return wq->name; }

// --- Running elsewhere ---------------------------------------------------------------------

int execute_in_process_context(work_func_t fn, execute_work* ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

struct work_on_cpu_request {
	work_item work;
	long (*fn)(void* arg);
	void* arg;
	long ret;
};

static void work_on_cpu_fn(work_item* work)
{
	auto* req = entry_of(work, work_on_cpu_request, work);
	req->ret = req->fn(req->arg);
}

long work_on_cpu_key(int cpu, long (*fn)(void* arg), void* arg, void*)
{
	work_on_cpu_request req{};
	req.fn = fn;
	req.arg = arg;
	INIT_WORK(&req.work, work_on_cpu_fn);
	(void)queue_work_on(cpu, system_percpu_wq, &req.work);
	(void)flush_work(&req.work);
	return req.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void* arg), void* arg, void* key)
{
	if (cpu < 0 || cpu >= static_cast<int>(NR_CPUS) || !cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask))
		return -ENODEV;
	return work_on_cpu_key(cpu, fn, arg, key);
}

int wq_run_on_each_cpu(work_func_t fn)
{
	// Nothing could be waited for: the items would be freed while queued.
	if (!wq_online)
		return -EAGAIN;
	auto* works = static_cast<work_item*>(kcalloc(NR_CPUS, sizeof(work_item), GFP_KERNEL));
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		INIT_WORK(&works[cpu], fn);
		(void)queue_work_on(static_cast<int>(cpu), system_percpu_wq, &works[cpu]);
	}
	for_each_cpu(cpu, cpu_online_mask)
		(void)flush_work(&works[cpu]);
	kfree(works);
	return 0;
}

} // namespace tarvo
