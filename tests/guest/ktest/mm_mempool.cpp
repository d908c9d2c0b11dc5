// Memory pools and wait queues in the kernel, on the paths that need no
// sleep: the reserve drawn down and refilled, frees to a full reserve,
// resizing, the slab, kmalloc and page element functions, and a wait-queue
// wake-up of the running flow, whose sleep then returns at once.
#include <tarvo/gfp.h>
#include <tarvo/mempool.h>
#include <tarvo/page.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>
#include <tarvo/wait.h>
#include <tarvo/wait_bit.h>

#include "ktest.h"

namespace tarvo {
namespace {

// kmalloc elements of 64 bytes, unless told to fail.
bool source_fails;

void* source_alloc(gfp_t gfp, void*) { return source_fails ? nullptr : kmalloc(64, gfp); }

void test_reserve()
{
	source_fails = false;
	mempool* pool = mempool_create_node_noprof(4, source_alloc, mempool_kfree, nullptr, GFP_KERNEL, NUMA_NO_NODE);
	KEXPECT(pool != nullptr);
	if (!pool)
		return;
	KEXPECT(pool->reserve_count == 4);

	// Allocator working: the reserve is left alone, and a free to the full
	// reserve goes back to kmalloc.
	void* e = mempool_alloc(pool, GFP_KERNEL);
	KEXPECT(e != nullptr && ksize(e) >= 64);
	KEXPECT(pool->reserve_count == 4);
	mempool_free(e, pool);
	KEXPECT(pool->reserve_count == 4);

	// Allocator failing: four from the reserve, then NULL for requests that
	// may not sleep; a sleeping request still gets a reserved element.
	source_fails = true;
	void* got[4];
	got[0] = mempool_alloc(pool, GFP_KERNEL);
	for (int i = 1; i < 4; i++)
		got[i] = mempool_alloc(pool, GFP_ATOMIC);
	for (void* g : got)
		KEXPECT(g != nullptr);
	KEXPECT(pool->reserve_count == 0);
	KEXPECT(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	KEXPECT(mempool_alloc(pool, GFP_NOWAIT) == nullptr);
	KEXPECT(mempool_alloc_preallocated(pool) == nullptr);
	for (void* g : got)
		mempool_free(g, pool);
	KEXPECT(pool->reserve_count == 4);
	KEXPECT(!waitqueue_active(&pool->wait));

	// Resize down and up (filled by the allocator once it works again).
	KEXPECT(mempool_resize(pool, 2) == 0);
	KEXPECT(pool->reserve_min == 2 && pool->reserve_count == 2);
	KEXPECT(mempool_resize(pool, 6) == 0);
	KEXPECT(pool->reserve_min == 6 && pool->reserve_count == 2);
	source_fails = false;
	KEXPECT(mempool_resize(pool, 8) == 0);
	KEXPECT(pool->reserve_min == 8 && pool->reserve_count == 8);
	mempool_destroy(pool);

	// Initialisation failure gives back what it got.
	source_fails = true;
	KEXPECT(mempool_create_node_noprof(2, source_alloc, mempool_kfree, nullptr, GFP_KERNEL, NUMA_NO_NODE) ==
		nullptr);
	source_fails = false;
}

void test_element_functions()
{
	kmem_cache* cache = kmem_cache_create("ktest_pool", 120, 0, SLAB_NO_MERGE, nullptr);
	KEXPECT(cache != nullptr);
	mempool slab_pool;
	KEXPECT(mempool_init_noprof(&slab_pool, 3, mempool_alloc_slab, mempool_free_slab, cache) == 0);
	void* objs[5];
	for (void*& o : objs) {
		o = mempool_alloc(&slab_pool, GFP_KERNEL);
		KEXPECT(o != nullptr);
	}
	for (void* o : objs)
		mempool_free(o, &slab_pool);
	KEXPECT(slab_pool.reserve_count == 3);
	mempool_exit(&slab_pool);
	kmem_cache_destroy(cache);

	mempool* sized = mempool_create_node_noprof(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void*>(300),
						    GFP_KERNEL, NUMA_NO_NODE);
	KEXPECT(sized && ksize(sized->reserve_stack[0]) >= 300);
	mempool_destroy(sized);

	// Elements too large for kmalloc come from vmalloc.
	mempool* large = mempool_create_node_noprof(2, mempool_kvmalloc, mempool_kvfree,
						    reinterpret_cast<void*>(5UL << 20), GFP_KERNEL, NUMA_NO_NODE);
	KEXPECT(large && is_vmalloc_addr(large->reserve_stack[0]) && is_vmalloc_addr(large->reserve_stack[1]));
	if (large) {
		void* e = mempool_alloc(large, GFP_KERNEL);
		KEXPECT(e != nullptr);
		if (e)
			memset(e, 0x5a, 5UL << 20);
		mempool_free(e, large);
		mempool_destroy(large);
	}

	mempool* pages = mempool_create_node_noprof(2, mempool_alloc_pages, mempool_free_pages,
						    reinterpret_cast<void*>(2L), GFP_KERNEL, NUMA_NO_NODE);
	KEXPECT(pages != nullptr);
	if (pages) {
		auto* p = static_cast<page*>(mempool_alloc(pages, GFP_KERNEL));
		KEXPECT(p != nullptr && page_to_frame(p) % 4 == 0 && page_ref_count(p) == 1);
		mempool_free(p, pages);
		mempool_destroy(pages);
	}
}

int seen_calls;

int counting_wake(wait_entry*, unsigned int, int, void*)
{
	seen_calls++;
	return 1;
}

void test_wait_queue()
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry w;
	init_wait_entry(&w, 0);
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	KEXPECT(waitqueue_active(&q));
	wake_up(&q); // an interrupt handler would do this; here the flow wakes itself
	KEXPECT(!waitqueue_active(&q));
	KEXPECT(io_schedule_timeout(500) == 500); // already running: no halt
	finish_wait(&q, &w);
	KEXPECT(wait_event_timeout(q, [] { return true; }, 5) == 5);

	// Three exclusive waiters, two exclusive wake-ups.
	wait_entry ex[3];
	for (wait_entry& e : ex) {
		init_waitqueue_func_entry(&e, counting_wake, nullptr);
		add_wait_queue_exclusive(&q, &e);
	}
	seen_calls = 0;
	KEXPECT(__wake_up(&q, TASK_NORMAL, 2, nullptr) == 2);
	KEXPECT(seen_calls == 2);
	for (wait_entry& e : ex)
		remove_wait_queue(&q, &e);
	KEXPECT(!waitqueue_active(&q));

	// Bit waits on the shared table: a clear bit needs no sleep, a free bit
	// lock is taken at once.
	unsigned long word = 0;
	KEXPECT(out_of_line_wait_on_bit(&word, 3, bit_wait, TASK_UNINTERRUPTIBLE) == 0);
	KEXPECT(out_of_line_wait_on_bit_lock(&word, 3, bit_wait, TASK_UNINTERRUPTIBLE) == 0);
	KEXPECT(word == (1UL << 3));
	KEXPECT(!waitqueue_active(bit_waitqueue(&word, 3)));
	wake_up_bit(&word, 3);
}

} // namespace

KTEST(mm_mempool)
{
	test_reserve();
	test_element_functions();
	test_wait_queue();
}

} // namespace tarvo
