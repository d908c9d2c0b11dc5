// General-purpose pool allocator for address ranges the system does not
// otherwise allocate from (device memory, reserved windows). A pool is a
// list of chunks, each a contiguous range with a bitmap of allocation units
// (2^order bytes); a pluggable placement function picks the run of units.
//
// Allocation and free take no lock (units are claimed with compare-and-
// exchange on the bitmap words), so they may run in interrupt context;
// adding chunks is serialised by the pool's spinlock; readers walk the
// chunk list under RCU. Destroying a pool requires that no user remains.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/list.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct gen_pool;

using genpool_algo_t = unsigned long (*)(unsigned long* map, unsigned long size, unsigned long start,
					 unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);

struct gen_pool {
	spinlock_t lock;   // chunk-list changes
	list_links chunks; // RCU-walked; newest first
	int unit_order;
	genpool_algo_t placement;
	void* placement_data;
	const char* pool_name;
};

struct pool_chunk {
	list_links next_chunk;
	atomic_long_t free_bytes; // bytes still free
	phys_addr_t phys_start;
	void* owner;
	unsigned long first_addr;
	unsigned long last_addr; // inclusive
	unsigned long unit_map[];   // one bit per unit, set = allocated
};

struct genpool_data_align {
	int align; // bytes
};

struct genpool_data_fixed {
	unsigned long offset; // bytes from the chunk start
};

[[nodiscard]] gen_pool* gen_pool_create(int min_alloc_order, int nid);
void gen_pool_destroy(gen_pool* pool);
[[nodiscard]] int gen_pool_add_owner(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid,
				     void* owner);

inline int gen_pool_add_virt(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}

inline int gen_pool_add(gen_pool* pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, static_cast<phys_addr_t>(-1), size, nid);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data,
					void** owner);
void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner);

inline unsigned long gen_pool_alloc(gen_pool* pool, size_t size)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->placement, pool->placement_data, nullptr);
}

inline unsigned long gen_pool_alloc_algo(gen_pool* pool, size_t size, genpool_algo_t algo, void* data)
{
	return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}

inline void gen_pool_free(gen_pool* pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, nullptr);
}

void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_alloc(gen_pool* pool, size_t size, dma_addr_t* dma);
void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);
void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, dma_addr_t* dma);
void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);

phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr);
void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, pool_chunk* chunk, void* data),
			     void* data);
[[nodiscard]] bool gen_pool_has_addr(gen_pool* pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool* pool);
size_t gen_pool_size(gen_pool* pool);
void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data);

unsigned long gen_pool_first_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				 void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long* map, unsigned long size, unsigned long start,
				       unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				   void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long* map, unsigned long size, unsigned long start,
					     unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				void* data, gen_pool* pool, unsigned long start_addr);

} // namespace tarvo
