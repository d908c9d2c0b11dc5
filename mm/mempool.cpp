// Memory pools: a reserve of pre-allocated elements kept as a stack, filled
// at creation, drawn on when the allocator fails and refilled by frees.
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/mempool.h>
#include <tarvo/ratelimit.h>
#include <tarvo/slab.h>
#include <tarvo/util.h>

namespace tarvo {

// How long an allocation that found the pool empty sleeps before it tries
// the allocator again, in case no element comes back.
static constexpr long MEMPOOL_RETRY_TICKS = 5 * HZ;

static void reserve_push(mempool* pool, void* element) __requires(pool->lock)
{
	BUG_ON(pool->reserve_count >= pool->reserve_min);
	pool->reserve_stack[pool->reserve_count++] = element;
}

static void* reserve_pop(mempool* pool) __requires(pool->lock)
{
	BUG_ON(pool->reserve_count == 0);
	return pool->reserve_stack[--pool->reserve_count];
}

// The reserve is short: read without the lock, a hint that spares taking
// it when the reserve is full; the locked test decides.
static bool reserve_looks_short(const mempool* pool) __no_thread_safety_analysis
{
	return READ_ONCE(pool->reserve_count) < READ_ONCE(pool->reserve_min);
}

// No other user may hold the pool while it is set up or taken down.
void mempool_exit(mempool* pool) __no_thread_safety_analysis
{
	while (pool->reserve_count > 0)
		pool->free(reserve_pop(pool), pool->pool_arg);
	kfree(pool->reserve_stack);
	pool->reserve_stack = nullptr;
}

int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_arg,
		      gfp_t gfp, int) __no_thread_safety_analysis
{
	spin_lock_init(&pool->lock);
	pool->reserve_min = min_nr;
	pool->reserve_count = 0;
	pool->pool_arg = pool_arg;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	init_waitqueue_head(&pool->wait);
	pool->reserve_stack = nullptr;
	if (min_nr < 0)
		return -ENOMEM;
	pool->reserve_stack = static_cast<void**>(kmalloc_array(static_cast<size_t>(min_nr), sizeof(void*), gfp));
	if (!pool->reserve_stack)
		return -ENOMEM;
	while (pool->reserve_count < pool->reserve_min) {
		void* element = pool->alloc(gfp, pool->pool_arg);
		if (!element) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		reserve_push(pool, element);
	}
	return 0;
}

int mempool_init_noprof(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
			void* pool_arg)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_arg, GFP_KERNEL, NUMA_NO_NODE);
}

mempool* mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_arg,
				    gfp_t gfp, int node)
{
	auto* pool = static_cast<mempool*>(kzalloc(sizeof(mempool), gfp));
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_arg, gfp, node) != 0) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

void mempool_destroy(mempool* pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

// Shrinking gives elements back one at a time, dropping the lock around each
// `free`; false when new_min_nr is above the present size (the reserve then
// grows instead).
static bool reserve_shrink(mempool* pool, int new_min_nr)
{
	SpinIrqSaveGuard guard(pool->lock);
	if (new_min_nr > pool->reserve_min)
		return false;
	while (pool->reserve_count > new_min_nr) {
		void* element = reserve_pop(pool);
		guard.unlock();
		pool->free(element, pool->pool_arg);
		guard.relock();
	}
	pool->reserve_min = new_min_nr;
	return true;
}

// Installs a larger array unless another resize made the minimum at least
// this large meanwhile; `unused` receives the array the caller must free.
static bool reserve_grow(mempool* pool, void** new_stack, int new_min_nr, void**& unused)
{
	SpinIrqSaveGuard guard(pool->lock);
	if (new_min_nr <= pool->reserve_min) {
		unused = new_stack;
		return false;
	}
	for (int i = 0; i < pool->reserve_count; i++)
		new_stack[i] = pool->reserve_stack[i];
	unused = pool->reserve_stack;
	pool->reserve_stack = new_stack;
	pool->reserve_min = new_min_nr;
	return true;
}

// Pushes a newly allocated element when the reserve is still short; false
// when it was full already (the element is then given back).
static bool reserve_refill_one(mempool* pool, void* element)
{
	{
		SpinIrqSaveGuard guard(pool->lock);
		if (pool->reserve_count < pool->reserve_min) {
			reserve_push(pool, element);
			return true;
		}
	}
	pool->free(element, pool->pool_arg);
	return false;
}

int mempool_resize(mempool* pool, int new_min_nr)
{
	BUG_ON(new_min_nr <= 0);
	if (reserve_shrink(pool, new_min_nr))
		return 0;

	auto* new_stack = static_cast<void**>(kmalloc_array(static_cast<size_t>(new_min_nr), sizeof(void*), GFP_KERNEL));
	if (!new_stack)
		return -ENOMEM;
	void** unused;
	bool grown = reserve_grow(pool, new_stack, new_min_nr, unused);
	kfree(unused);
	if (!grown)
		return 0;

	// Fill what can be had now; frees fill the rest later.
	while (reserve_looks_short(pool)) {
		void* element = pool->alloc(GFP_KERNEL, pool->pool_arg);
		if (!element || !reserve_refill_one(pool, element))
			break;
	}
	return 0;
}

void* mempool_alloc_noprof(mempool* pool, gfp_t gfp)
{
	gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	// First without reclaim or I/O: the reserve is there to spare the
	// caller that wait while it lasts.
	gfp_t try_gfp = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	for (;;) {
		void* element = pool->alloc(try_gfp, pool->pool_arg);
		if (element)
			return element;

		SpinIrqSaveGuard guard(pool->lock);
		if (pool->reserve_count > 0) {
			element = reserve_pop(pool);
			guard.unlock();
			// Pairs with the read barrier in mempool_free: the pop is seen
			// before the caller's writes to the element.
			smp_wmb();
			return element;
		}
		if (try_gfp != gfp) {
			try_gfp = gfp;
			continue;
		}
		if (!(gfp & __GFP_DIRECT_RECLAIM))
			return nullptr;

		// Wait for an element to come back, or retry the allocator after a
		// while in case none does.
		wait_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		guard.unlock();
		(void)io_schedule_timeout(MEMPOOL_RETRY_TICKS);
		finish_wait(&pool->wait, &wait);
	}
}

void* mempool_alloc_preallocated(mempool* pool)
{
	SpinIrqSaveGuard guard(pool->lock);
	if (pool->reserve_count == 0)
		return nullptr;
	void* element = reserve_pop(pool);
	smp_wmb();
	return element;
}

void mempool_free(void* element, mempool* pool)
{
	if (!element)
		return;
	// Pairs with the write barrier after a pop: an element handed out from
	// the reserve is accounted before it can come back here. The unlocked
	// test spares the lock when the reserve is full; the locked one decides.
	smp_rmb();
	if (reserve_looks_short(pool)) {
		SpinIrqSaveGuard guard(pool->lock);
		if (pool->reserve_count < pool->reserve_min) {
			reserve_push(pool, element);
			guard.unlock();
			wake_up(&pool->wait);
			return;
		}
	}
	pool->free(element, pool->pool_arg);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_arg)
{
	return kmem_cache_alloc_noprof(static_cast<kmem_cache*>(pool_arg), gfp);
}

void mempool_free_slab(void* element, void* pool_arg) { kmem_cache_free(static_cast<kmem_cache*>(pool_arg), element); }

void* mempool_kmalloc(gfp_t gfp, void* pool_arg) { return kmalloc(reinterpret_cast<size_t>(pool_arg), gfp); }

void mempool_kfree(void* element, void*) { kfree(element); }

void* mempool_kvmalloc(gfp_t gfp, void* pool_arg) { return kvmalloc(reinterpret_cast<size_t>(pool_arg), gfp); }

void mempool_kvfree(void* element, void*) { kvfree(element); }

void* mempool_alloc_pages(gfp_t gfp, void* pool_arg)
{
	return alloc_pages(gfp, static_cast<unsigned int>(reinterpret_cast<long>(pool_arg)));
}

void mempool_free_pages(void* element, void* pool_arg)
{
	__free_pages(static_cast<page*>(element), static_cast<unsigned int>(reinterpret_cast<long>(pool_arg)));
}

} // namespace tarvo
