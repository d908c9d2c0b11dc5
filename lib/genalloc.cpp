// General-purpose pool allocator: chunks, lock-free unit claiming and the
// placement functions.
#include <tarvo/bitmap.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/find.h>
#include <tarvo/genalloc.h>
#include <tarvo/log2.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

size_t chunk_size(const pool_chunk* chunk) { return chunk->last_addr - chunk->first_addr + 1; }

// Sets (or clears) the mask bits of one word; -EBUSY when any of them
// already was set (clear).
int set_bits_ll(unsigned long* addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if (val & mask_to_set)
			return -EBUSY;
		cpu_relax();
	} while (!try_cmpxchg(addr, &val, val | mask_to_set));
	return 0;
}

int clear_bits_ll(unsigned long* addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		cpu_relax();
	} while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
	return 0;
}

// Sets or clears `nr` bits from `start` word by word; returns how many
// were left undone (0 on success).
unsigned long bitmap_range_update(unsigned long* map, unsigned long start, unsigned long nr, bool set)
{
	unsigned long* p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	int bits = static_cast<int>(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
	long left = static_cast<long>(nr);
	while (left - bits >= 0) {
		if (set ? set_bits_ll(p, mask) : clear_bits_ll(p, mask))
			return static_cast<unsigned long>(left);
		left -= bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (left) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		if (set ? set_bits_ll(p, mask) : clear_bits_ll(p, mask))
			return static_cast<unsigned long>(left);
	}
	return 0;
}

pool_chunk* chunk_of(list_links* l) { return list_entry(l, pool_chunk, next_chunk); }

#define for_each_chunk_rcu(chunk, pool) list_for_each_entry_rcu(chunk, &(pool)->chunks, next_chunk)

} // namespace

gen_pool* gen_pool_create(int min_alloc_order, int nid)
{
	auto* pool = static_cast<gen_pool*>(kmalloc(sizeof(gen_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->unit_order = min_alloc_order;
	pool->placement = gen_pool_first_fit;
	pool->placement_data = nullptr;
	pool->pool_name = nullptr;
	return pool;
}

int gen_pool_add_owner(gen_pool* pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void* owner)
{
	unsigned long nbits = size >> pool->unit_order;
	size_t nbytes = sizeof(pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	auto* chunk = static_cast<pool_chunk*>(kzalloc(nbytes, GFP_KERNEL));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_start = phys;
	chunk->first_addr = virt;
	chunk->last_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_set(&chunk->free_bytes, static_cast<long>(size));

	SpinGuard guard(pool->lock);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	return 0;
}

void gen_pool_destroy(gen_pool* pool)
{
	int order = pool->unit_order;
	list_links *pos, *n;
	list_for_each_safe(pos, n, &pool->chunks) {
		pool_chunk* chunk = chunk_of(pos);
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		// Destroying a pool with allocations outstanding.
		BUG_ON(find_next_bit(chunk->unit_map, end_bit, 0) < end_bit);
		kfree(chunk);
	}
	kfree(pool->pool_name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data,
					void** owner)
{
	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;
	int order = pool->unit_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	unsigned long addr = 0;

	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool) {
		if (size > static_cast<size_t>(atomic_read(&chunk->free_bytes)))
			continue;
		unsigned long start_addr = chunk->first_addr;
		unsigned long end_bit = chunk_size(chunk) >> order;
		unsigned long start_bit = 0;
		for (;;) {
			start_bit = algo(chunk->unit_map, end_bit, start_bit, static_cast<unsigned int>(nbits), data, pool,
					 start_addr);
			if (start_bit >= end_bit)
				break;
			unsigned long remain = bitmap_range_update(chunk->unit_map, start_bit, nbits, true);
			if (!remain)
				break;
			// Lost a race for some of the units: give back those
			// this attempt took and look again from here.
			remain = bitmap_range_update(chunk->unit_map, start_bit, nbits - remain, false);
			BUG_ON(remain);
		}
		if (start_bit >= end_bit)
			continue;
		addr = chunk->first_addr + (start_bit << order);
		size = nbits << order;
		atomic_sub(static_cast<long>(size), &chunk->free_bytes);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	return addr;
}

void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner)
{
	if (owner)
		*owner = nullptr;
	int order = pool->unit_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;

	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->first_addr && addr <= chunk->last_addr) {
			BUG_ON(addr + size - 1 > chunk->last_addr);
			unsigned long start_bit = (addr - chunk->first_addr) >> order;
			unsigned long remain = bitmap_range_update(chunk->unit_map, start_bit, nbits, false);
			BUG_ON(remain);
			atomic_add(static_cast<long>(nbits << order), &chunk->free_bytes);
			if (owner)
				*owner = chunk->owner;
			return;
		}
	}
	BUG(); // not an address of this pool
}

void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return reinterpret_cast<void*>(vaddr);
}

void* gen_pool_dma_alloc(gen_pool* pool, size_t size, dma_addr_t* dma)
{
	return pool ? gen_pool_dma_alloc_algo(pool, size, dma, pool->placement, pool->placement_data) : nullptr;
}

void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align)
{
	genpool_data_align data = { align };
	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data)
{
	void* vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
	if (vaddr)
		__builtin_memset(vaddr, 0, size);
	return vaddr;
}

void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, dma_addr_t* dma)
{
	return pool ? gen_pool_dma_zalloc_algo(pool, size, dma, pool->placement, pool->placement_data) : nullptr;
}

void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align)
{
	genpool_data_align data = { align };
	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr)
{
	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->first_addr && addr <= chunk->last_addr)
			return chunk->phys_start + (addr - chunk->first_addr);
	}
	return static_cast<phys_addr_t>(-1);
}

void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, pool_chunk* chunk, void* data),
			     void* data)
{
	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool)
		func(pool, chunk, data);
}

bool gen_pool_has_addr(gen_pool* pool, unsigned long start, size_t size)
{
	unsigned long end = start + size - 1;
	if (!size)
		end = start;
	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool) {
		if (start >= chunk->first_addr && start <= chunk->last_addr)
			return end <= chunk->last_addr;
	}
	return false;
}

size_t gen_pool_avail(gen_pool* pool)
{
	size_t avail = 0;
	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool)
		avail += static_cast<size_t>(atomic_read(&chunk->free_bytes));
	return avail;
}

size_t gen_pool_size(gen_pool* pool)
{
	size_t size = 0;
	RcuReadGuard rcu;
	pool_chunk* chunk;
	for_each_chunk_rcu(chunk, pool)
		size += chunk_size(chunk);
	return size;
}

void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data)
{
	RcuReadGuard rcu;
	pool->placement = algo ? algo : gen_pool_first_fit;
	pool->placement_data = data;
}

unsigned long gen_pool_first_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				 void*, gen_pool*, unsigned long)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long* map, unsigned long size, unsigned long start,
				       unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr)
{
	auto* alignment = static_cast<genpool_data_align*>(data);
	int order = pool->unit_order;
	unsigned long align = static_cast<unsigned long>(alignment->align);
	unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
	unsigned long align_off = (start_addr & (align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				   void* data, gen_pool* pool, unsigned long)
{
	auto* fixed = static_cast<genpool_data_fixed*>(data);
	int order = pool->unit_order;
	unsigned long offset_bit = fixed->offset >> order;
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long* map, unsigned long size, unsigned long start,
					     unsigned int nr, void*, gen_pool*, unsigned long)
{
	return bitmap_find_next_zero_area(map, size, start, nr, roundup_pow_of_two(nr) - 1);
}

unsigned long gen_pool_best_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
				void*, gen_pool*, unsigned long)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

} // namespace tarvo
