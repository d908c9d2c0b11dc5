// Freeing after a grace period without a callback per object: pointers are
// gathered per CPU in page-sized blocks (one list for slab objects, one for
// vmalloc ones); a monitor hands whole batches to "kvfree_rcu_reclaim"
// after one grace period, and slab objects go back with one bulk call per block.
// Objects whose embedded head is given fall back to a linked list when no
// block page is to be had; objects without one (callers that may sleep)
// fall back to waiting for a grace period inline.
#include <asm/percpu.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/list.h>
#include <tarvo/moduleparam.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/util.h>
#include <tarvo/vmalloc.h>
#include <tarvo/workqueue.h>

#include "tree.h"

namespace tarvo {

constexpr int KVFREE_RECORDS = (4096 - 40) / 8; // 507
constexpr unsigned long KVFREE_MONITOR_DELAY = 5 * HZ;
constexpr unsigned long KVFREE_MAX_OFFSET = 4096;

struct kvfree_rcu_block {
	list_links link;
	rcu_gp_full_cookie cookie; // taken when the last pointer was added
	unsigned long count;
	void* records[KVFREE_RECORDS];
};
static_assert(sizeof(kvfree_rcu_block) == 4096);

struct kvfree_rcu_cpu;

struct kvfree_rcu_batch {
	rcu_work rwork;  // runs a grace period after it is queued
	bool in_flight;  // from queuing until the work has run
	rcu_callback* detached_chain;
	rcu_gp_full_cookie detached_cookie;
	list_links detached_blocks[2];
	kvfree_rcu_cpu* krcp;
};

struct kvfree_rcu_cpu {
	spinlock_t lock; // interrupts off; guards everything below
	rcu_callback* head; // linked channel: func holds the object's start
	u64 chain_cookie;
	int chain_count;
	list_links blocks[2]; // 0 slab, 1 vmalloc; newest block first
	int block_counts[2];
	kvfree_rcu_batch batch[2];
	delayed_work monitor;
	bool initialized;
	delayed_work refill_work;
	int refill_backoff;
	int refill_pending;
	void* page_cache; // free pages linked through their first word
	int cached_pages;
};

static DEFINE_PER_CPU(kvfree_rcu_cpu, krc);

static int rcu_min_cached_objs = 5;
static int rcu_delay_page_cache_fill_msec = 5000;
module_param_named("rcutree.", rcu_min_cached_objs, rcu_min_cached_objs, int, 0444);
module_param_named("rcutree.", rcu_delay_page_cache_fill_msec, rcu_delay_page_cache_fill_msec, int, 0444);

static kvfree_rcu_cpu* krc_of(unsigned int cpu) { return &per_cpu(krc, cpu); }

static unsigned long krc_lock(kvfree_rcu_cpu* krcp)
{
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	return flags;
}

static void krc_unlock(kvfree_rcu_cpu* krcp, unsigned long flags) { spin_unlock_irqrestore(&krcp->lock, flags); }

static constexpr gfp_t BLOCK_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN;

// --- The page cache ---------------------------------------------------------------------------

static void* cache_take(kvfree_rcu_cpu* krcp)
{
	void* p = krcp->page_cache;
	if (p) {
		krcp->page_cache = *static_cast<void**>(p);
		krcp->cached_pages--;
	}
	return p;
}

// Keeps the page if the cache has room; returns whether it did.
static bool cache_put(kvfree_rcu_cpu* krcp, void* p)
{
	if (krcp->cached_pages >= rcu_min_cached_objs)
		return false;
	*static_cast<void**>(p) = krcp->page_cache;
	krcp->page_cache = p;
	krcp->cached_pages++;
	return true;
}

static void refill_request(kvfree_rcu_cpu* krcp)
{
	if (!rcu_min_cached_objs || READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_RUNNING)
		return;
	if (__atomic_exchange_n(&krcp->refill_pending, 1, __ATOMIC_ACQ_REL))
		return;
	unsigned long delay = __atomic_load_n(&krcp->refill_backoff, __ATOMIC_RELAXED)
				      ? msecs_to_jiffies(static_cast<unsigned int>(rcu_delay_page_cache_fill_msec))
				      : 0;
	if (delay)
		(void)queue_delayed_work(rcu_reclaim_wq, &krcp->refill_work, delay);
	else
		(void)queue_delayed_work(system_highpri_wq, &krcp->refill_work, 0);
}

static void refill_work_fn(work_item* work)
{
	kvfree_rcu_cpu* krcp = container_of(to_delayed_work(work), kvfree_rcu_cpu, refill_work);
	int target = __atomic_load_n(&krcp->refill_backoff, __ATOMIC_RELAXED) ? 1 : rcu_min_cached_objs;
	for (int i = READ_ONCE(krcp->cached_pages); i < target; i++) {
		void* p = reinterpret_cast<void*>(__get_free_page(BLOCK_GFP));
		if (!p)
			break;
		unsigned long flags = krc_lock(krcp);
		bool kept = cache_put(krcp, p);
		krc_unlock(krcp, flags);
		if (!kept) {
			free_page(reinterpret_cast<unsigned long>(p));
			break;
		}
	}
	__atomic_store_n(&krcp->refill_pending, 0, __ATOMIC_RELEASE);
	__atomic_store_n(&krcp->refill_backoff, 0, __ATOMIC_RELEASE);
}

// --- Queuing ----------------------------------------------------------------------------------

static int waiting_count(kvfree_rcu_cpu* krcp)
{
	return READ_ONCE(krcp->chain_count) + READ_ONCE(krcp->block_counts[0]) + READ_ONCE(krcp->block_counts[1]);
}

static void schedule_monitor(kvfree_rcu_cpu* krcp)
{
	// A full block brings a pending monitor forward.
	if (waiting_count(krcp) >= KVFREE_RECORDS)
		(void)mod_delayed_work(rcu_reclaim_wq, &krcp->monitor, 1);
	else
		(void)queue_delayed_work(rcu_reclaim_wq, &krcp->monitor, KVFREE_MONITOR_DELAY);
}

// The lock is held; may drop and retake it to allocate a page when the
// caller can sleep (no head). Returns whether ptr went into a block.
static bool add_to_block(kvfree_rcu_cpu* krcp, void* ptr, bool can_sleep, unsigned long* flags)
{
	if (!krcp->initialized)
		return false;
	int idx = is_vmalloc_addr(ptr) ? 1 : 0;
	kvfree_rcu_block* b = list_empty(&krcp->blocks[idx]) ? nullptr
			      : list_first_entry(&krcp->blocks[idx], kvfree_rcu_block, link);
	if (!b || b->count == KVFREE_RECORDS) {
		void* page = cache_take(krcp);
		if (!page && can_sleep) {
			krc_unlock(krcp, *flags);
			page = reinterpret_cast<void*>(__get_free_page(BLOCK_GFP));
			*flags = krc_lock(krcp);
		}
		if (!page)
			return false;
		b = static_cast<kvfree_rcu_block*>(page);
		b->count = 0;
		list_add(&b->link, &krcp->blocks[idx]);
	}
	b->records[b->count++] = ptr;
	get_state_synchronize_rcu_full(&b->cookie);
	krcp->block_counts[idx]++;
	return true;
}

void kvfree_call_rcu(rcu_callback* head, void* ptr)
{
	if (!ptr)
		return;
	kvfree_rcu_cpu* krcp = krc_of(smp_processor_id());
	unsigned long flags = krc_lock(krcp);
	bool queued = add_to_block(krcp, ptr, !head, &flags);
	if (!queued) {
		refill_request(krcp);
		if (head) {
			head->func = reinterpret_cast<rcu_callback_t>(ptr);
			head->next = krcp->head;
			krcp->head = head;
			krcp->chain_count++;
			krcp->chain_cookie = get_state_synchronize_rcu();
			queued = true;
		}
	}
	if (queued && READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_RUNNING)
		schedule_monitor(krcp);
	krc_unlock(krcp, flags);
	if (!queued) {
		synchronize_rcu();
		kvfree(ptr);
	}
}

// --- Freeing ----------------------------------------------------------------------------------

static void block_free(kvfree_rcu_cpu* krcp, kvfree_rcu_block* b, int idx)
{
	if (WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&b->cookie))) {
		// Never free what readers may still hold.
	} else if (idx == 0) {
		kmem_cache_free_bulk(nullptr, b->count, b->records);
	} else {
		for (unsigned long i = 0; i < b->count; i++)
			vfree(b->records[i]);
	}
	unsigned long flags = krc_lock(krcp);
	bool kept = cache_put(krcp, b);
	krc_unlock(krcp, flags);
	if (!kept)
		free_page(reinterpret_cast<unsigned long>(b));
	cond_resched();
}

static void list_free(rcu_callback* h)
{
	while (h) {
		rcu_callback* next = h->next;
		void* ptr = reinterpret_cast<void*>(h->func);
		unsigned long offset = reinterpret_cast<unsigned long>(h) - reinterpret_cast<unsigned long>(ptr);
		if (!WARN_ON_ONCE(offset >= KVFREE_MAX_OFFSET))
			kvfree(ptr);
		cond_resched();
		h = next;
	}
}

static void free_block_list(kvfree_rcu_cpu* krcp, list_links* blocks, int idx)
{
	while (!list_empty(blocks)) {
		kvfree_rcu_block* b = list_first_entry(blocks, kvfree_rcu_block, link);
		list_del(&b->link);
		block_free(krcp, b, idx);
	}
}

static void batch_work_fn(work_item* work)
{
	kvfree_rcu_batch* batch = container_of(to_rcu_work(work), kvfree_rcu_batch, rwork);
	kvfree_rcu_cpu* krcp = batch->krcp;
	list_links blocks[2];
	unsigned long flags = krc_lock(krcp);
	for (int idx = 0; idx < 2; idx++) {
		INIT_LIST_HEAD(&blocks[idx]);
		list_splice_init(&batch->detached_blocks[idx], &blocks[idx]);
	}
	rcu_callback* chain = batch->detached_chain;
	batch->detached_chain = nullptr;
	rcu_gp_full_cookie cookie = batch->detached_cookie;
	krc_unlock(krcp, flags);
	for (int idx = 0; idx < 2; idx++)
		free_block_list(krcp, &blocks[idx], idx);
	if (chain && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&cookie)))
		list_free(chain);
	__atomic_store_n(&batch->in_flight, false, __ATOMIC_RELEASE);
}

static bool batch_free_now(const kvfree_rcu_batch* batch)
{
	return list_empty(&batch->detached_blocks[0]) && list_empty(&batch->detached_blocks[1]) &&
	       !batch->detached_chain && !batch->in_flight;
}

static bool anything_waiting(kvfree_rcu_cpu* krcp)
{
	return krcp->head || !list_empty(&krcp->blocks[0]) || !list_empty(&krcp->blocks[1]);
}

// Returns whether a batch was queued.
static bool start_batch(kvfree_rcu_cpu* krcp)
{
	unsigned long flags = krc_lock(krcp);
	if (!anything_waiting(krcp)) {
		krc_unlock(krcp, flags);
		return false;
	}
	for (auto& batch : krcp->batch) {
		if (!batch_free_now(&batch))
			continue;
		for (int idx = 0; idx < 2; idx++) {
			list_splice_init(&krcp->blocks[idx], &batch.detached_blocks[idx]);
			krcp->block_counts[idx] = 0;
		}
		batch.detached_chain = krcp->head;
		get_state_synchronize_rcu_full(&batch.detached_cookie);
		krcp->head = nullptr;
		krcp->chain_count = 0;
		batch.in_flight = true;
		krc_unlock(krcp, flags);
		WARN_ON_ONCE(!queue_rcu_work(rcu_reclaim_wq, &batch.rwork));
		return true;
	}
	krc_unlock(krcp, flags);
	return false;
}

// Frees what is already past its grace period, then starts a batch for
// the rest.
static void monitor_fn(work_item* work)
{
	kvfree_rcu_cpu* krcp = container_of(to_delayed_work(work), kvfree_rcu_cpu, monitor);
	list_links ready[2];
	rcu_callback* chain = nullptr;
	unsigned long flags = krc_lock(krcp);
	for (int idx = 0; idx < 2; idx++) {
		INIT_LIST_HEAD(&ready[idx]);
		// Oldest blocks are at the tail.
		while (!list_empty(&krcp->blocks[idx])) {
			kvfree_rcu_block* b = list_last_entry(&krcp->blocks[idx], kvfree_rcu_block, link);
			if (!poll_state_synchronize_rcu_full(&b->cookie))
				break;
			krcp->block_counts[idx] -= static_cast<int>(b->count);
			list_move(&b->link, &ready[idx]);
		}
	}
	if (krcp->head && poll_state_synchronize_rcu(krcp->chain_cookie)) {
		chain = krcp->head;
		krcp->head = nullptr;
		krcp->chain_count = 0;
	}
	krc_unlock(krcp, flags);
	for (int idx = 0; idx < 2; idx++)
		free_block_list(krcp, &ready[idx], idx);
	list_free(chain);

	(void)start_batch(krcp);
	flags = krc_lock(krcp);
	bool again = anything_waiting(krcp);
	krc_unlock(krcp, flags);
	if (again)
		schedule_monitor(krcp);
}

// Waits until everything queued before the call has been freed.
void kvfree_rcu_barrier()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		kvfree_rcu_cpu* krcp = krc_of(cpu);
		for (;;) {
			if (start_batch(krcp))
				break;
			unsigned long flags = krc_lock(krcp);
			bool waiting = anything_waiting(krcp);
			krc_unlock(krcp, flags);
			if (!waiting)
				break;
			// Both batches are busy: let them finish.
			for (auto& batch : krcp->batch)
				(void)flush_rcu_work(&batch.rwork);
		}
	}
	for_each_possible_cpu(cpu) {
		kvfree_rcu_cpu* krcp = krc_of(cpu);
		(void)cancel_delayed_work_sync(&krcp->monitor);
		for (auto& batch : krcp->batch)
			(void)flush_rcu_work(&batch.rwork);
		// Objects queued meanwhile keep a monitor.
		unsigned long flags = krc_lock(krcp);
		if (anything_waiting(krcp))
			schedule_monitor(krcp);
		krc_unlock(krcp, flags);
	}
}

// --- Start-up ---------------------------------------------------------------------------------

void kvfree_rcu_start_up()
{
	int& fill = rcu_delay_page_cache_fill_msec;
	if (fill < 0 || fill > 100000) {
		fill = fill < 0 ? 0 : 100000;
		pr_info("rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n", fill);
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		kvfree_rcu_cpu* krcp = krc_of(cpu);
		spin_lock_init(&krcp->lock);
		for (int idx = 0; idx < 2; idx++)
			INIT_LIST_HEAD(&krcp->blocks[idx]);
		for (auto& batch : krcp->batch) {
			INIT_RCU_WORK(&batch.rwork, batch_work_fn);
			for (int idx = 0; idx < 2; idx++)
				INIT_LIST_HEAD(&batch.detached_blocks[idx]);
			batch.krcp = krcp;
		}
		INIT_DELAYED_WORK(&krcp->monitor, monitor_fn);
		INIT_DELAYED_WORK(&krcp->refill_work, refill_work_fn);
		krcp->initialized = true;
	}
}

// The scheduler runs: objects queued before now get their monitor.
void kvfree_rcu_scheduler_running()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		kvfree_rcu_cpu* krcp = krc_of(cpu);
		unsigned long flags = krc_lock(krcp);
		if (anything_waiting(krcp))
			schedule_monitor(krcp);
		krc_unlock(krcp, flags);
	}
}

} // namespace tarvo
