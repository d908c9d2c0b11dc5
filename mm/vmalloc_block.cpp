// vm_map_ram: short-lived mappings of up to 64 pages carved from per-CPU
// 4 MiB blocks without the global locks; larger ones get a range of their
// own. Freed block space stays dirty (its TLB entries may live) until a
// purge or vm_unmap_aliases flushes it.
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/percpu.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/xarray.h>

#include <tarvo/err.h>

#include "vmalloc_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long block_pages = 1024;
constexpr unsigned long block_bytes = block_pages * PAGE_SIZE;
constexpr unsigned int max_block_alloc = 64;
constexpr unsigned long purge_threshold = block_pages / 4;

struct vmap_block {
	spinlock_t lock; // guards free, dirty, dirty_first, dirty_last, used
	unsigned long start; // the block's range
	unsigned long free; // pages never handed out, counted from the end
	unsigned long dirty; // pages freed but not flushed
	unsigned long dirty_first, dirty_last; // page range to flush: [first, last)
	unsigned long used[block_pages / BITS_PER_LONG];
	list_links free_link; // on the owning CPU's queue while free > 0
	unsigned int cpu;
	rcu_head rcu;
};

struct vmap_block_queue {
	spinlock_t lock; // guards free
	list_links free; // blocks with pages left
	xarray index; // block number -> block, for the blocks hashed here
};

vmap_block_queue block_queues[NR_CPUS];

unsigned int pages_order(unsigned int count) { return static_cast<unsigned int>(fls(count - 1)); }

// The queue whose index holds the block at `addr`.
vmap_block_queue* index_queue(unsigned long addr)
{
	unsigned int cpu = static_cast<unsigned int>((addr / block_bytes) % nr_cpu_ids);
	if (!cpumask_test_cpu(cpu, cpu_possible_mask))
		cpu = cpumask_next(static_cast<int>(cpu), cpu_possible_mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(cpu_possible_mask);
	return &block_queues[cpu];
}

vmap_block* block_of(unsigned long addr) { return static_cast<vmap_block*>(xa_load(&index_queue(addr)->index, addr / block_bytes)); }

unsigned long take_pages(vmap_block* vb, unsigned int order)
{
	unsigned long first = block_pages - vb->free;
	bitmap_set(vb->used, static_cast<unsigned int>(first), 1U << order);
	vb->free -= 1UL << order;
	return vb->start + first * PAGE_SIZE;
}

unsigned long new_block(unsigned int order)
{
	auto* vb = static_cast<vmap_block*>(kzalloc(sizeof(vmap_block), GFP_KERNEL));
	if (!vb)
		return 0;
	long addr = va_range_alloc(block_bytes, block_bytes, VMALLOC_START, VMALLOC_END + 1, GFP_KERNEL,
				   VMAP_RAM | VMAP_BLOCK, nullptr);
	if (IS_ERR_VALUE(addr)) {
		kfree(vb);
		return 0;
	}
	spin_lock_init(&vb->lock);
	vb->start = static_cast<unsigned long>(addr);
	vb->free = block_pages;
	vb->dirty_first = block_pages;
	unsigned long got = take_pages(vb, order);
	vb->cpu = smp_processor_id();
	void* old = xa_store(&index_queue(vb->start)->index, vb->start / block_bytes, vb, GFP_KERNEL);
	if (xa_is_err(old)) {
		va_free_now(va_busy_take(vb->start));
		kfree(vb);
		return 0;
	}
	vmap_block_queue* q = &block_queues[vb->cpu];
	SpinGuard g(q->lock);
	list_add_tail(&vb->free_link, &q->free);
	return got;
}

unsigned long block_alloc(unsigned int count)
{
	unsigned int order = pages_order(count);
	vmap_block_queue* q = &block_queues[smp_processor_id()];
	{
		SpinGuard g(q->lock);
		vmap_block* vb;
		list_for_each_entry(vb, &q->free, free_link) {
			SpinGuard b(vb->lock);
			if (vb->free < (1UL << order))
				continue;
			unsigned long addr = take_pages(vb, order);
			if (!vb->free)
				list_del_init(&vb->free_link);
			return addr;
		}
	}
	return new_block(order);
}

// The block's range goes to the lazy tree; the record after a grace period.
void block_release(vmap_block* vb)
{
	xa_erase(&index_queue(vb->start)->index, vb->start / block_bytes);
	vmap_area* va = va_busy_take(vb->start);
	if (va)
		va_free_lazy(va);
	kfree_rcu(vb, rcu);
}

void block_free(unsigned long addr, unsigned int count)
{
	unsigned int order = pages_order(count);
	unsigned long first = (addr & (block_bytes - 1)) / PAGE_SIZE;
	vmap_block* vb = block_of(addr);
	BUG_ON(!vb);
	vmap_range_unmap(addr, addr + (PAGE_SIZE << order));
	bool empty;
	{
		SpinGuard b(vb->lock);
		bitmap_clear(vb->used, static_cast<unsigned int>(first), 1U << order);
		if (first < vb->dirty_first)
			vb->dirty_first = first;
		if (first + (1UL << order) > vb->dirty_last)
			vb->dirty_last = first + (1UL << order);
		vb->dirty += 1UL << order;
		empty = vb->dirty == block_pages;
		BUG_ON(empty && vb->free);
	}
	if (empty)
		block_release(vb);
}

// Blocks with nothing in use and little never-used space: taken off
// their queue and marked wholly dirty; the caller releases them.
void purge_fragmented(unsigned int cpu, bool force, list_links* out)
{
	vmap_block_queue* q = &block_queues[cpu];
	SpinGuard g(q->lock);
	vmap_block* vb;
	vmap_block* tmp;
	list_for_each_entry_safe(vb, tmp, &q->free, free_link) {
		SpinGuard b(vb->lock);
		if (vb->free + vb->dirty != block_pages || vb->dirty == block_pages)
			continue;
		if (!force && vb->free >= purge_threshold)
			continue;
		vb->free = 0;
		vb->dirty = block_pages;
		vb->dirty_first = 0;
		vb->dirty_last = block_pages;
		list_move(&vb->free_link, out);
	}
}

void release_list(list_links* head)
{
	vmap_block* vb;
	vmap_block* tmp;
	list_for_each_entry_safe(vb, tmp, head, free_link) {
		list_del(&vb->free_link);
		block_release(vb);
	}
}

} // namespace

void vmap_blocks_init()
{
	for (auto& q : block_queues) {
		spin_lock_init(&q.lock);
		INIT_LIST_HEAD(&q.free);
		xa_init(&q.index);
	}
}

void vmap_blocks_purge_fragmented(bool force)
{
	LIST_HEAD(purged);
	unsigned int cpu;
	for_each_possible_cpu(cpu) purge_fragmented(cpu, force, &purged);
	release_list(&purged);
}

bool vmap_block_page_used(unsigned long addr)
{
	vmap_block* vb = block_of(addr);
	if (!vb)
		return false;
	SpinGuard b(vb->lock);
	return test_bit((addr - vb->start) / PAGE_SIZE, vb->used);
}

void* vm_map_ram(page** pages, unsigned int count, int node)
{
	if (!count)
		return nullptr;
	unsigned long size = static_cast<unsigned long>(count) * PAGE_SIZE;
	unsigned long addr;
	if (count <= max_block_alloc) {
		addr = block_alloc(count);
		if (!addr)
			return nullptr;
	} else {
		long a = va_range_alloc(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END + 1, GFP_KERNEL, VMAP_RAM, nullptr);
		if (IS_ERR_VALUE(a))
			return nullptr;
		addr = static_cast<unsigned long>(a);
	}
	if (map_pages_range(addr, addr + size, __PAGE_KERNEL, pages, PAGE_SHIFT)) {
		vm_unmap_ram(reinterpret_cast<void*>(addr), count);
		return nullptr;
	}
	return reinterpret_cast<void*>(addr);
}

void vm_unmap_ram(const void* mem, unsigned int count)
{
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!addr || !is_vmalloc_addr(mem) || (addr & (PAGE_SIZE - 1)));
	if (count <= max_block_alloc) {
		block_free(addr, count);
		return;
	}
	vmap_area* va = va_busy_take(addr);
	if (WARN_ON_ONCE(!va))
		return;
	vmap_range_unmap(va->range_start, va->range_end);
	va_free_lazy(va);
}

void vm_unmap_aliases()
{
	if (!areas_ready)
		return;
	unsigned long start = ~0UL, end = 0;
	LIST_HEAD(purged);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		purge_fragmented(cpu, false, &purged);
		vmap_block_queue* q = &block_queues[cpu];
		SpinGuard g(q->lock);
		vmap_block* vb;
		list_for_each_entry(vb, &q->free, free_link) {
			SpinGuard b(vb->lock);
			if (vb->dirty_first >= vb->dirty_last || vb->dirty == block_pages)
				continue;
			unsigned long s = vb->start + vb->dirty_first * PAGE_SIZE;
			unsigned long e = vb->start + vb->dirty_last * PAGE_SIZE;
			start = s < start ? s : start;
			end = e > end ? e : end;
			vb->dirty_first = block_pages;
			vb->dirty_last = 0;
		}
	}
	release_list(&purged);
	if (!va_purge(start, end, false) && start < end)
		vmap_flush_tlb_range(start, end);
}

} // namespace tarvo
