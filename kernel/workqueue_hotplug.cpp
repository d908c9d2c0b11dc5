// The per-CPU worker pools as their CPU comes and goes. Going down, the
// pool lets go of its CPU: its workers become unbound, run anywhere, and
// leave concurrency management, so items already queued for the CPU still
// run. Coming back, the same workers are bound to the CPU again and rejoin
// concurrency management at their next batch.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include "workqueue_internal.h"

namespace tarvo {

static void worker_set_cpus(wq_worker* worker, const cpumask* mask)
{
	WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, mask) < 0);
}

// Attach mutex held: the worker no longer belongs to one CPU.
static void worker_unbind_cpu(wq_worker* worker)
{
	kthread_mark_per_cpu(worker->task, -1);
	// The unbound CPUs are every possible CPU: some of them are active.
	worker_set_cpus(worker, cpu_possible_mask);
}

// Attach mutex held: the worker serves its pool's CPU alone again.
static void worker_rebind_cpu(wq_worker* worker, unsigned int cpu)
{
	kthread_mark_per_cpu(worker->task, static_cast<int>(cpu));
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	worker_set_cpus(worker, &one);
}

void worker_join_cpu(wq_worker* worker, wq_worker_pool* pool)
{
	// Bottom-half workers have no thread; rescuers keep their own CPUs.
	if (pool->cpu < 0 || (pool->flags & POOL_BH) || !worker->task || worker->rescue_wq)
		return;
	// A thread made for a pool whose CPU is away was bound to that CPU
	// all the same; it runs elsewhere until the CPU is back.
	if (pool->flags & POOL_DISASSOCIATED)
		worker_unbind_cpu(worker);
	else
		kthread_mark_per_cpu(worker->task, pool->cpu);
}

static void pool_disassociate(wq_worker_pool* pool)
{
	MutexGuard attach(wq_attach_mutex);
	spin_lock_irq(&pool->lock);
	wq_worker* worker;
	list_for_each_entry(worker, &pool->workers, node)
		worker->flags |= WORKER_UNBOUND;
	pool->flags |= POOL_DISASSOCIATED;
	// Nothing counts as running now: every queued item gets a worker.
	pool->running_count = 0;
	(void)pool_kick_idle_worker(pool);
	spin_unlock_irq(&pool->lock);
	list_for_each_entry(worker, &pool->workers, node)
		worker_unbind_cpu(worker);
}

// A pool that never had workers gets its first; one that has them binds
// them to the CPU again.
static void pool_associate(wq_worker_pool* pool, unsigned int cpu)
{
	bool has_workers;
	{
		MutexGuard attach(wq_attach_mutex);
		has_workers = !list_empty(&pool->workers);
		wq_worker* worker;
		list_for_each_entry(worker, &pool->workers, node)
			worker_rebind_cpu(worker, cpu);
		spin_lock_irq(&pool->lock);
		pool->flags &= ~POOL_DISASSOCIATED;
		list_for_each_entry(worker, &pool->workers, node) {
			// Counted again once the worker starts its next batch.
			WARN_ON_ONCE(!(worker->flags & WORKER_UNBOUND));
			worker->flags = (worker->flags & ~WORKER_UNBOUND) | WORKER_REBOUND;
		}
		spin_unlock_irq(&pool->lock);
	}
	if (!has_workers)
		pool_first_worker(pool);
}

void wq_cpu_pools_associate(unsigned int cpu)
{
	for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
		pool_associate(cpu_pool(static_cast<int>(cpu), highpri), cpu);
}

void workqueue_online_cpu(unsigned int cpu)
{
	if (wq_online)
		wq_cpu_pools_associate(cpu);
}

int wq_cpu_offline(unsigned int cpu)
{
	if (WARN_ON(cpu != smp_processor_id()))
		return -1;
	for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++)
		pool_disassociate(cpu_pool(static_cast<int>(cpu), highpri));
	return 0;
}

// --- A dead CPU's bottom-half pools ---------------------------------------------------

namespace {

struct bh_drain {
	work_item work;
	completion done;
	wq_worker_pool* pool;
	workqueue* wq;
};

// Runs in this CPU's bottom half: one bounded pass over the dead CPU's
// pool, again and again until nothing is left for it.
void bh_drain_fn(work_item* work)
{
	bh_drain* d = entry_of(work, bh_drain, work);
	wq_worker_pool* pool = d->pool;
	spin_lock_irq(&pool->lock);
	pool->flags |= POOL_BH_DRAINING;
	wq_worker* worker = list_empty(&pool->idle_list) ? nullptr
							: list_first_entry(&pool->idle_list, wq_worker, idle_entry);
	spin_unlock_irq(&pool->lock);
	if (worker)
		bh_worker_run(worker);
	spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_BH_DRAINING;
	bool more = pool_needs_runner(pool);
	spin_unlock_irq(&pool->lock);
	if (more)
		(void)queue_work(d->wq, &d->work);
	else
		complete(&d->done);
}

} // namespace

void wq_softirq_cpu_dead(unsigned int cpu)
{
	for (int highpri = 0; highpri < NR_STD_WORKER_POOLS; highpri++) {
		wq_worker_pool* pool = bh_pool(static_cast<int>(cpu), highpri);
		spin_lock_irq(&pool->lock);
		bool needed = pool_needs_runner(pool);
		spin_unlock_irq(&pool->lock);
		if (!needed)
			continue;
		bh_drain d;
		INIT_WORK(&d.work, bh_drain_fn);
		init_completion(&d.done);
		d.pool = pool;
		d.wq = highpri ? system_bh_highpri_wq : system_bh_wq;
		(void)queue_work(d.wq, &d.work);
		wait_for_completion(&d.done);
	}
}

} // namespace tarvo
