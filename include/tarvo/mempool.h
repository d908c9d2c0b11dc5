// Memory pools: a minimum reserve of pre-allocated elements, so that a user
// on an I/O path can always make progress.
//
// Allocation tries the underlying allocator first, then the reserve, then
// (when the caller may sleep) waits for an element to come back. Freed
// elements refill the reserve up to its minimum; beyond it they go back to
// the allocator.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/spinlock.h>
#include <tarvo/wait.h>

namespace tarvo {

using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_arg);
using mempool_free_t = void (*)(void* element, void* pool_arg);

struct mempool {
	spinlock_t lock; // guards the reserve; taken with interrupts disabled
	// Reserve size (read without the lock only as a hint, in mempool.cpp).
	int reserve_min __guarded_by(lock);
	int reserve_count __guarded_by(lock);     // elements now in the reserve
	void** reserve_stack __guarded_by(lock);  // reserve_min element pointers, a stack
	void* pool_arg;      // given to the element functions
	mempool_alloc_t alloc;
	mempool_free_t free;
	waitqueue_head wait; // tasks waiting for an element to come back
};

// The reserve is filled at once; any failure gives back what was obtained
// and returns -ENOMEM. `node` is accepted and ignored (one node).
[[nodiscard]] int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
				    void* pool_arg, gfp_t gfp, int node);
[[nodiscard]] int mempool_init_noprof(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
				      void* pool_arg);
void mempool_exit(mempool* pool);

[[nodiscard]] mempool* mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
						  void* pool_arg, gfp_t gfp, int node);
void mempool_destroy(mempool* pool); // NULL is ignored

// NULL only when the request may not sleep (no __GFP_DIRECT_RECLAIM) and both
// the allocator and the reserve came up empty.
[[nodiscard]] void* mempool_alloc_noprof(mempool* pool, gfp_t gfp);
#define mempool_alloc(pool, gfp) ::tarvo::mempool_alloc_noprof(pool, gfp)
// An element from the reserve, never calling the allocator; NULL when empty.
[[nodiscard]] void* mempool_alloc_preallocated(mempool* pool);
void mempool_free(void* element, mempool* pool); // NULL is ignored

// A new minimum (which must be positive); -ENOMEM when a larger array cannot
// be had. Growing fills what it can now and leaves the rest to later frees.
[[nodiscard]] int mempool_resize(mempool* pool, int new_min_nr);

// Standard element functions. Slab: the pool argument is the cache. kmalloc
// and kvmalloc (slab or vmalloc): the byte size. Pages: the order, and the
// elements are page descriptors.
void* mempool_alloc_slab(gfp_t gfp, void* pool_arg);
void mempool_free_slab(void* element, void* pool_arg);
void* mempool_kmalloc(gfp_t gfp, void* pool_arg);
void mempool_kfree(void* element, void* pool_arg);
void* mempool_kvmalloc(gfp_t gfp, void* pool_arg);
void mempool_kvfree(void* element, void* pool_arg);
void* mempool_alloc_pages(gfp_t gfp, void* pool_arg);
void mempool_free_pages(void* element, void* pool_arg);

} // namespace tarvo
