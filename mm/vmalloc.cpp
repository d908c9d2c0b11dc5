// vmalloc areas: address ranges of the window (vmalloc_tree.cpp) with pages
// mapped into them, and the page-array mappings (vmap).
#include <asm/direct_map.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include <tarvo/err.h>

#include "vmalloc_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long vm_page = PAGE_SIZE;
constexpr unsigned long window_end = VMALLOC_END + 1;

long vmalloc_pages_count; // atomic

unsigned long area_bytes(const vm_struct* a)
{
	return (a->flags & VM_UNGUARDED) ? a->size : a->size - vm_page;
}

// Maps `count` pages at `addr` with `prot`; -EBUSY over a present entry
// is left to the table code (the window's ranges are never mapped twice).
int map_pages(unsigned long addr, page** pages, unsigned int count, pteval_t prot)
{
	for (unsigned int i = 0; i < count; i++) {
		if (!pages[i]) {
			WARN_ON_ONCE(true);
			return -ENOMEM;
		}
		phys_addr_t pa = static_cast<phys_addr_t>(page_to_frame(pages[i])) << PAGE_SHIFT;
		kernel_set_pte_at(addr + i * vm_page, (pa & PTE_PFN_MASK) | (prot & __default_kernel_pte_mask));
	}
	return 0;
}

// Clears the entries; the TLB is flushed by the purge that recycles the range.
void unmap_range(unsigned long start, unsigned long end)
{
	for (unsigned long a = start; a < end; a += vm_page)
		kernel_set_pte_at(a, 0);
}

void free_area_pages(vm_struct* area)
{
	for (unsigned int i = 0; i < area->page_count; i++) {
		BUG_ON(!area->page_array[i]);
		__free_pages(area->page_array[i], 0);
	}
	if (!(area->flags & VM_PUT_PAGES))
		__atomic_fetch_sub(&vmalloc_pages_count, area->page_count, __ATOMIC_RELAXED);
	kfree(area->page_array);
}

} // namespace

void vmap_flush_tlb_range(unsigned long, unsigned long) { __flush_tlb_all(); }

vm_struct* vm_area_get(unsigned long size, unsigned long align, unsigned int page_shift, unsigned long flags,
		       unsigned long start, unsigned long end, int node, gfp_t gfp, const void* caller)
{
	unsigned long unit = 1UL << page_shift;
	size = (size + unit - 1) & ~(unit - 1);
	if (!size)
		return nullptr;
	if (flags & VM_IOREMAP) {
		unsigned int shift = fls_long(size - 1);
		shift = shift < 12 ? 12 : shift > 30 ? 30 : shift;
		align = 1UL << shift;
	}
	auto* area = static_cast<vm_struct*>(kzalloc(sizeof(vm_struct), gfp & GFP_KERNEL));
	if (!area)
		return nullptr;
	if (!(flags & VM_UNGUARDED))
		size += vm_page;
	area->flags = flags;
	area->caller = caller;
	area->asked_size = size;
	long addr = va_range_alloc(size, align, start, end, gfp, 0, area);
	if (IS_ERR_VALUE(addr)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

vm_struct* vm_area_lookup(const void* addr)
{
	vmap_area* va = va_busy_find(reinterpret_cast<unsigned long>(addr));
	return va ? va->area : nullptr;
}

vm_struct* vm_area_remove(const void* addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a & (vm_page - 1)) {
		WARN(true, "Trying to vfree() bad address (%p)\n", addr);
		return nullptr;
	}
	vmap_area* va = va_busy_take(a);
	if (!va)
		return nullptr;
	vm_struct* area = va->area;
	if (!area) {
		va_free_lazy(va);
		return nullptr;
	}
	unmap_range(va->range_start, va->range_end);
	va_free_lazy(va);
	return area;
}

void* vmalloc_range_alloc(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			 gfp_t gfp, pteval_t prot, unsigned long vm_flags, int node, const void* caller)
{
	if (!size) {
		WARN_ON_ONCE(true);
		return nullptr;
	}
	unsigned long pages = (size + vm_page - 1) / vm_page;
	if (pages > totalram_pages()) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, exceeds total pages\n", size);
		return nullptr;
	}
	vm_struct* area = vm_area_get(size, align, PAGE_SHIFT, VM_VMALLOC | VM_FILLING | vm_flags, start, end, node,
				      gfp, caller);
	if (!area) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, vm_struct allocation failed%s\n", size, "");
		return nullptr;
	}
	unsigned int n = static_cast<unsigned int>(area_bytes(area) / vm_page);
	area->page_array = static_cast<page**>(kcalloc(n, sizeof(page*), (gfp & GFP_KERNEL) | __GFP_ZERO));
	if (!area->page_array) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, failed to allocated page array size %lu\n", n * vm_page,
				n * sizeof(page*));
		vm_area_remove(area->addr);
		kfree(area);
		return nullptr;
	}
	gfp_t page_gfp = gfp | __GFP_NOWARN;
	if (!(gfp & (GFP_DMA | GFP_DMA32)))
		page_gfp |= __GFP_HIGHMEM;
	for (; area->page_count < n; area->page_count++) {
		page* p = alloc_pages_node(node, page_gfp, 0);
		if (!p)
			break;
		area->page_array[area->page_count] = p;
	}
	__atomic_fetch_add(&vmalloc_pages_count, area->page_count, __ATOMIC_RELAXED);
	if (area->page_count < n) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, failed to allocate pages\n", area->page_count * vm_page);
		vm_area_remove(area->addr);
		free_area_pages(area);
		kfree(area);
		return nullptr;
	}
	if (map_pages(reinterpret_cast<unsigned long>(area->addr), area->page_array, n, prot)) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, failed to map pages\n", n * vm_page);
		vm_area_remove(area->addr);
		free_area_pages(area);
		kfree(area);
		return nullptr;
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);
	area->flags &= ~VM_FILLING;
	return area->addr;
}

void* __vmalloc_noprof(unsigned long size, gfp_t gfp)
{
	return vmalloc_range_alloc(size, 1, VMALLOC_START, window_end, gfp, __PAGE_KERNEL, 0, NUMA_NO_NODE,
				  __builtin_return_address(0));
}

void* vmalloc_noprof(unsigned long size) { return __vmalloc_noprof(size, GFP_KERNEL); }
void* vzalloc_noprof(unsigned long size) { return __vmalloc_noprof(size, GFP_KERNEL | __GFP_ZERO); }

void* vmalloc_user_noprof(unsigned long size)
{
	return vmalloc_range_alloc(size, vm_page, VMALLOC_START, window_end, GFP_KERNEL | __GFP_ZERO, __PAGE_KERNEL,
				  VM_USER, NUMA_NO_NODE, __builtin_return_address(0));
}

namespace {

// Removes the area at `addr` and frees its record (and its pages when
// asked); `who` names the caller in the report of an unknown address.
void area_release(const void* addr, const char* who, bool pages)
{
	if (!addr)
		return;
	vm_struct* area = vm_area_remove(addr);
	if (!area) {
		pr_err("Trying to %s() nonexistent vm area (%p)\n", who, addr);
		return;
	}
	if (pages)
		free_area_pages(area);
	kfree(area);
}

} // namespace

void vfree(const void* addr) { area_release(addr, "vfree", true); }

void* vmap(page** pages, unsigned int count, unsigned long flags, pteval_t prot)
{
	if (flags & VM_RESET_PERMS) {
		WARN_ON_ONCE(true);
		return nullptr;
	}
	if (flags & VM_UNGUARDED) {
		WARN_ON_ONCE(true);
		flags &= ~VM_UNGUARDED;
	}
	if (count > totalram_pages())
		return nullptr;
	vm_struct* area = vm_area_get(static_cast<unsigned long>(count) * vm_page, 1, PAGE_SHIFT, flags | VM_VMAP,
				      VMALLOC_START, window_end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_pages(reinterpret_cast<unsigned long>(area->addr), pages, count, prot | _PAGE_NX)) {
		vm_area_remove(area->addr);
		kfree(area);
		return nullptr;
	}
	if (flags & VM_PUT_PAGES) {
		area->page_array = pages;
		area->page_count = count;
	}
	return area->addr;
}

void vunmap(const void* addr) { area_release(addr, "vunmap", false); }

page* vmalloc_to_page(const void* addr)
{
	vmap_area* va = va_busy_find(reinterpret_cast<unsigned long>(addr));
	if (!va || !va->area || !va->area->page_array)
		return nullptr;
	unsigned long i = (reinterpret_cast<unsigned long>(addr) - va->range_start) / vm_page;
	return i < va->area->page_count ? va->area->page_array[i] : nullptr;
}

unsigned long vmalloc_page_count() { return static_cast<unsigned long>(__atomic_load_n(&vmalloc_pages_count, __ATOMIC_RELAXED)); }

void vmalloc_init()
{
	// The whole address space is the free tree; requests are confined to
	// the window by their bounds.
	va_tree_init(1, ~0UL);
}

} // namespace tarvo
