// vmalloc areas: address ranges of the window (vmalloc_tree.cpp) with pages
// mapped into them (vmalloc_pgtable.cpp), and the page-array mappings.
#include <asm/direct_map.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/hardirq.h>
#include <tarvo/mmzone.h>
#include <tarvo/notifier.h>
#include <tarvo/page.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include <tarvo/err.h>

#include "internal.h"
#include "vmalloc_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long vm_page = PAGE_SIZE;
constexpr unsigned long window_end = VMALLOC_END + 1;
constexpr unsigned int bulk_batch = 100;

long vmalloc_pages_count; // atomic
DEFINE_SPINLOCK(purge_chain_lock); // guards purge_chain; callbacks may free areas
RAW_NOTIFIER_HEAD(purge_chain); // purge_chain_lock
vm_struct* early_areas; // sorted by address; boot CPU only, before set-up

unsigned long area_bytes(const vm_struct* a) { return (a->flags & VM_UNGUARDED) ? a->size : a->size - vm_page; }
unsigned long addr_of(const void* p) { return reinterpret_cast<unsigned long>(p); }

void pages_account(long n) { __atomic_fetch_add(&vmalloc_pages_count, n, __ATOMIC_RELAXED); }

// Frees an area's pages and array (the array may itself be vmalloc memory).
void free_area_pages(vm_struct* area)
{
	for (unsigned int i = 0; i < area->page_count; i++) {
		BUG_ON(!area->page_array[i]);
		__free_pages(area->page_array[i], 0);
	}
	if (!(area->flags & VM_PUT_PAGES))
		pages_account(-static_cast<long>(area->page_count));
	if (is_vmalloc_addr(area->page_array))
		vfree(area->page_array);
	else
		kfree(area->page_array);
}

// Unlinks an area that was never handed out and frees it with its pages.
void area_discard(vm_struct* area)
{
	vm_area_remove(area->addr);
	if (area->page_array)
		free_area_pages(area);
	kfree(area);
}

// Fills the page array: order-0 pages in bulk batches, then one page (or
// one run, split into single pages) at a time. The pages obtained.
unsigned int area_alloc_pages(vm_struct* area, unsigned int n, gfp_t gfp, int node)
{
	unsigned int order = area->run_order;
	unsigned int got = 0;
	if (!order) {
		while (got < n) {
			unsigned int want = n - got < bulk_batch ? n - got : bulk_batch;
			unsigned long have = alloc_pages_bulk_noprof(gfp, node, nullptr, want, nullptr,
								     area->page_array + got);
			got += static_cast<unsigned int>(have);
			if (have < want)
				break;
		}
	}
	gfp_t run_gfp = order ? gfp & ~__GFP_NOFAIL : gfp;
	while (got < n) {
		page* p = alloc_pages_node(node, run_gfp, order);
		if (!p)
			break;
		if (order)
			split_page(p, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			area->page_array[got + i] = p + i;
		got += 1U << order;
	}
	return got;
}

// One vmalloc attempt at `shift` (12 or 21); NULL on failure.
void* vmalloc_try(unsigned long size, unsigned long align, unsigned long start, unsigned long end, gfp_t gfp,
		  pteval_t prot, unsigned long vm_flags, int node, const void* caller, unsigned int shift)
{
	vm_struct* area;
	for (bool told = false;; told = true) {
		area = vm_area_get(size, align, shift, VM_VMALLOC | VM_FILLING | vm_flags, start, end, node, gfp,
				   caller);
		if (area || !(gfp & __GFP_NOFAIL))
			break;
		if (!told)
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", size,
				   ". Retrying.");
	}
	if (!area) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", size, "");
		return nullptr;
	}
	unsigned long bytes = area_bytes(area);
	unsigned int n = static_cast<unsigned int>(bytes / vm_page);
	gfp_t array_gfp = (gfp & (GFP_KERNEL | __GFP_NOFAIL | __GFP_NOWARN)) | __GFP_ZERO;
	unsigned long array_bytes = static_cast<unsigned long>(n) * sizeof(page*);
	if (array_bytes <= PAGE_SIZE)
		area->page_array = static_cast<page**>(kmalloc(array_bytes, array_gfp));
	else
		area->page_array = static_cast<page**>(
			vmalloc_range_alloc(array_bytes, 1, VMALLOC_START, window_end, array_gfp, __PAGE_KERNEL, 0, node,
					    caller));
	if (!area->page_array) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu", bytes,
			   array_bytes);
		area_discard(area);
		return nullptr;
	}
	area->run_order = shift - PAGE_SHIFT;
	gfp_t page_gfp = gfp | __GFP_NOWARN;
	if (!(gfp & (GFP_DMA | GFP_DMA32)))
		page_gfp |= __GFP_HIGHMEM;
	area->page_count = area_alloc_pages(area, n, page_gfp, node);
	pages_account(area->page_count);
	if (area->page_count < n) {
		if (!area->run_order)
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   area->page_count * vm_page);
		area_discard(area);
		return nullptr;
	}
	int err = map_pages_range(addr_of(area->addr), addr_of(area->addr) + bytes, prot, area->page_array, shift);
	if (err) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to map pages", bytes);
		area_discard(area);
		return nullptr;
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);
	area->flags &= ~VM_FILLING;
	return area->addr;
}

} // namespace

void vmap_flush_tlb_range(unsigned long start, unsigned long end) { tlb_flush_kernel_span(start, end); }

void vmap_alloc_failed(unsigned long size, unsigned long vstart, unsigned long vend)
{
	if (printk_ratelimit())
		pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n", size, vstart,
			vend);
}

void vmap_purge_notify(unsigned long* freed)
{
	SpinGuard g(purge_chain_lock);
	raw_notifier_call_chain(&purge_chain, 0, freed);
}

int register_vmap_purge_notifier(notifier_block* nb)
{
	SpinGuard g(purge_chain_lock);
	return raw_notifier_chain_register(&purge_chain, nb);
}

int unregister_vmap_purge_notifier(notifier_block* nb)
{
	SpinGuard g(purge_chain_lock);
	return raw_notifier_chain_unregister(&purge_chain, nb);
}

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
	auto* area = static_cast<vm_struct*>(kzalloc(sizeof(vm_struct), gfp & (GFP_KERNEL | __GFP_NOWARN)));
	if (!area)
		return nullptr;
	unsigned long asked = size;
	if (!(flags & VM_UNGUARDED))
		size += vm_page;
	area->flags = flags;
	area->caller = caller;
	area->asked_size = asked;
	long addr = va_range_alloc(size, align, start, end, gfp, 0, area);
	if (IS_ERR_VALUE(addr)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

vm_struct* vm_area_lookup(const void* addr)
{
	vmap_area* va = va_busy_find(addr_of(addr));
	return va ? va->area : nullptr;
}

vm_struct* vm_area_remove(const void* addr)
{
	unsigned long a = addr_of(addr);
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
	vmap_range_unmap(va->range_start, va->range_end);
	va_free_lazy(va);
	return area;
}

void free_vm_area(vm_struct* area)
{
	vm_struct* ret = vm_area_remove(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

int map_pages_range(unsigned long start, unsigned long end, pteval_t prot, page** pages, unsigned int page_shift)
{
	unsigned long run = 1UL << page_shift;
	unsigned int per_run = static_cast<unsigned int>(run / vm_page);
	for (unsigned long addr = start, i = 0; addr < end; addr += run, i += per_run) {
		if (WARN_ON_ONCE(!pages[i]))
			return -ENOMEM;
		phys_addr_t pa = static_cast<phys_addr_t>(page_to_frame(pages[i])) << PAGE_SHIFT;
		unsigned long stop = addr + run < end ? addr + run : end;
		int err = vmap_range_map(addr, stop, pa, prot, page_shift);
		if (err)
			return err;
	}
	return 0;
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
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", size);
		return nullptr;
	}
	unsigned int shift = PAGE_SHIFT;
	if (huge_vmalloc_allowed && (vm_flags & VM_ALLOW_HUGE) && vmap_pmd_leaves_ok() && size >= PMD_SIZE)
		shift = PMD_SHIFT;
	if (shift != PAGE_SHIFT) {
		unsigned long huge_align = align > PMD_SIZE ? align : PMD_SIZE;
		void* p = vmalloc_try(size, huge_align, start, end, gfp | __GFP_NOWARN, prot, vm_flags, node, caller,
				      shift);
		if (p)
			return p;
	}
	return vmalloc_try(size, align, start, end, gfp, prot, vm_flags, node, caller, PAGE_SHIFT);
}

void* vmalloc_node_alloc(unsigned long size, unsigned long align, gfp_t gfp, int node, const void* caller)
{
	return vmalloc_range_alloc(size, align, VMALLOC_START, window_end, gfp, __PAGE_KERNEL, 0, node, caller);
}

#define VMALLOC_SIMPLE(name, gfp, align, flags, node)                                                          \
	void* name(unsigned long size)                                                                        \
	{                                                                                                     \
		return vmalloc_range_alloc(size, align, VMALLOC_START, window_end, gfp, __PAGE_KERNEL, flags, node, \
					   __builtin_return_address(0));                                      \
	}

VMALLOC_SIMPLE(vmalloc_noprof, GFP_KERNEL, 1, 0, NUMA_NO_NODE)
VMALLOC_SIMPLE(vzalloc_noprof, GFP_KERNEL | __GFP_ZERO, 1, 0, NUMA_NO_NODE)
VMALLOC_SIMPLE(vmalloc_32_noprof, GFP_KERNEL | GFP_DMA32, 1, 0, NUMA_NO_NODE)
VMALLOC_SIMPLE(vmalloc_user_noprof, GFP_KERNEL | __GFP_ZERO, vm_page, VM_USER, NUMA_NO_NODE)
VMALLOC_SIMPLE(vmalloc_32_user_noprof, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, vm_page, VM_USER, NUMA_NO_NODE)
#undef VMALLOC_SIMPLE

void* vmalloc_node_noprof(unsigned long size, int node)
{
	return vmalloc_node_alloc(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void* vzalloc_node_noprof(unsigned long size, int node)
{
	return vmalloc_node_alloc(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void* vmalloc_huge_noprof(unsigned long size, gfp_t gfp)
{
	return vmalloc_range_alloc(size, 1, VMALLOC_START, window_end, gfp, __PAGE_KERNEL, VM_ALLOW_HUGE,
				   NUMA_NO_NODE, __builtin_return_address(0));
}

void* __vmalloc_noprof(unsigned long size, gfp_t gfp)
{
	return vmalloc_range_alloc(size, 1, VMALLOC_START, window_end, gfp, __PAGE_KERNEL, 0, NUMA_NO_NODE,
				   __builtin_return_address(0));
}

namespace {

// Removes the area at `addr` and frees its record (and its pages when
// asked); `who` names the caller in the report of an unknown address.
void area_release(const void* addr, const char* who, bool pages)
{
	if (!addr)
		return;
	if (addr_of(addr) & (vm_page - 1)) {
		WARN(true, "Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	vm_struct* area = vm_area_remove(addr);
	if (!area) {
		pr_err("Trying to %s() nonexistent vm area (%p)\n", who, addr);
		return;
	}
	if (pages && (area->flags & VM_RESET_PERMS)) {
		// The lazily freed ranges are flushed first, then the pages'
		// direct-map aliases lose whatever special permissions they got
		// before the pages go back.
		vm_unmap_aliases();
		WARN_ON(direct_map_reset_pages(area->page_array, area->page_count));
	}
	if (pages || (area->flags & VM_PUT_PAGES))
		free_area_pages(area);
	kfree(area);
}

} // namespace

// The pages go back at once, while the area's addresses wait in a lazy
// tree, possibly still cached in some TLB, until the purge that flushes
// them: an access through a stale pointer reaches pages already reused.
// That is the price of batching the flushes; no address is handed out
// again before its flush.
void vfree(const void* addr)
{
	BUG_ON(in_nmi());
	if (addr && in_interrupt()) {
		vfree_deferred(addr);
		return;
	}
	area_release(addr, "vfree", true);
}

void vunmap(const void* addr)
{
	BUG_ON(in_interrupt());
	area_release(addr, "vunmap", false);
}

void* vmap(page** pages, unsigned int count, unsigned long flags, pteval_t prot)
{
	if (WARN_ON_ONCE(flags & VM_RESET_PERMS))
		return nullptr;
	if (WARN_ON_ONCE(flags & VM_UNGUARDED))
		flags &= ~VM_UNGUARDED;
	if (count > totalram_pages())
		return nullptr;
	vm_struct* area = vm_area_get(static_cast<unsigned long>(count) * vm_page, 1, PAGE_SHIFT, flags | VM_VMAP,
				      VMALLOC_START, window_end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long a = addr_of(area->addr);
	if (map_pages_range(a, a + static_cast<unsigned long>(count) * vm_page, prot | _PAGE_NX, pages, PAGE_SHIFT)) {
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

void* vmap_pfn(const unsigned long* pfns, unsigned int count, pteval_t prot)
{
	if (count > totalram_pages())
		return nullptr;
	vm_struct* area = vm_area_get(static_cast<unsigned long>(count) * vm_page, 1, PAGE_SHIFT, VM_IOREMAP,
				      VMALLOC_START, window_end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long a = addr_of(area->addr);
	for (unsigned int i = 0; i < count; i++) {
		if (WARN_ON_ONCE(frame_has_map(pfns[i])) ||
		    vmap_range_map(a + i * vm_page, a + (i + 1) * vm_page, pfns[i] << PAGE_SHIFT, prot, PAGE_SHIFT)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	return area->addr;
}

page* vmalloc_to_page(const void* addr)
{
	if (!is_vmalloc_or_module_addr(addr))
		return nullptr;
	unsigned int shift;
	pteval_t e = vmap_lookup(addr_of(addr), &shift);
	if (!e || !entry_present(e))
		return nullptr;
	pteval_t mask = shift == PUD_SHIFT ? PUD_LEAF_PFN_MASK : shift == PMD_SHIFT ? PMD_LEAF_PFN_MASK : PTE_PFN_MASK;
	unsigned long pfn = ((e & mask) + (addr_of(addr) & ((1UL << shift) - 1))) >> PAGE_SHIFT;
	return frame_has_map(pfn) ? frame_to_page(pfn) : nullptr;
}

unsigned long vmalloc_to_pfn(const void* addr)
{
	page* p = vmalloc_to_page(addr);
	return p ? page_to_frame(p) : 0;
}

unsigned long vmalloc_page_count()
{
	return static_cast<unsigned long>(__atomic_load_n(&vmalloc_pages_count, __ATOMIC_RELAXED));
}

void* vmalloc_resize(const void* addr, unsigned long size, gfp_t gfp)
{
	if (!size) {
		vfree(addr);
		return nullptr;
	}
	if (!addr)
		return __vmalloc_noprof(size, gfp);
	vm_struct* area = vm_area_lookup(addr);
	if (!area || area->addr != addr) {
		WARN(true, "Trying to vrealloc() nonexistent vm area (%p)\n", addr);
		return nullptr;
	}
	unsigned long have = area_bytes(area);
	unsigned long old = area->asked_size;
	if (have < old) {
		WARN(true, "vrealloc() has mismatched area vs requested sizes (%p)\n", addr);
		return nullptr;
	}
	if (size <= old) {
		if (init_on_free || init_on_alloc || (gfp & __GFP_ZERO))
			memset(static_cast<char*>(const_cast<void*>(addr)) + size, 0, old - size);
		area->asked_size = size;
		return const_cast<void*>(addr);
	}
	if (size <= have) {
		// Bytes past the old request may hold stale data: zero them
		// when zeroed memory was asked for.
		if (gfp & __GFP_ZERO)
			memset(static_cast<char*>(const_cast<void*>(addr)) + old, 0, size - old);
		area->asked_size = size;
		return const_cast<void*>(addr);
	}
	void* n = __vmalloc_noprof(size, gfp);
	if (!n)
		return nullptr;
	memcpy(n, addr, old);
	vfree(addr);
	return n;
}

namespace {

// The checks shared by the piecemeal mappers.
int sparse_check(vm_struct* area, unsigned long start, unsigned long end)
{
	if (WARN_ON_ONCE(area->flags & (VM_RESET_PERMS | VM_UNGUARDED)) || WARN_ON_ONCE(!(area->flags & VM_PIECEMEAL)))
		return -EINVAL;
	if ((end - start) / vm_page > totalram_pages())
		return -E2BIG;
	unsigned long a = addr_of(area->addr);
	if (start < a || end > a + area_bytes(area) || start > end)
		return -ERANGE;
	return 0;
}

} // namespace

int sparse_area_map_pages(vm_struct* area, unsigned long start, unsigned long end, page** pages)
{
	int err = sparse_check(area, start, end);
	return err ? err : map_pages_range(start, end, __PAGE_KERNEL, pages, PAGE_SHIFT);
}

int sparse_area_unmap_pages(vm_struct* area, unsigned long start, unsigned long end)
{
	int err = sparse_check(area, start, end);
	if (err)
		return err;
	vmap_range_unmap(start, end);
	vmap_flush_tlb_range(start, end);
	return 0;
}

int ioremap_map_range(unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot)
{
	vm_struct* area = vm_area_lookup(reinterpret_cast<void*>(addr));
	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(true, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	unsigned long a = addr_of(area->addr);
	if (addr != a || end != a + area_bytes(area)) {
		WARN_ONCE(true, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr, end, a,
			  a + area_bytes(area));
		return -ERANGE;
	}
	return vmap_range_map(addr, end, phys, prot | _PAGE_NX, ioremap_page_shift_max);
}

vm_struct** percpu_areas_get(const unsigned long* offsets, const size_t* sizes, int count, size_t align)
{
	BUG_ON(!count || !align || (align & (align - 1)) || (align & (vm_page - 1)));
	int last = 0;
	for (int i = 0; i < count; i++) {
		BUG_ON((offsets[i] & (align - 1)) || (sizes[i] & (align - 1)));
		if (offsets[i] > offsets[last])
			last = i;
		for (int j = 0; j < i; j++)
			BUG_ON(offsets[i] < offsets[j] + sizes[j] && offsets[j] < offsets[i] + sizes[i]);
	}
	unsigned long lo = (VMALLOC_START + align - 1) & ~(align - 1);
	unsigned long hi = window_end & ~(align - 1);
	if (WARN_ON(offsets[last] + sizes[last] > hi - lo))
		return nullptr;
	auto** areas = static_cast<vm_struct**>(kcalloc(count, sizeof(vm_struct*), GFP_KERNEL));
	auto** vas = static_cast<vmap_area**>(kcalloc(count, sizeof(vmap_area*), GFP_KERNEL));
	bool ok = areas && vas;
	for (int i = 0; ok && i < count; i++) {
		areas[i] = static_cast<vm_struct*>(kzalloc(sizeof(vm_struct), GFP_KERNEL));
		vas[i] = va_record(GFP_KERNEL);
		ok = areas[i] && vas[i];
	}
	long base = -ENOMEM;
	if (ok) {
		base = va_place_spans(offsets, sizes, count, align, lo, hi, vas);
		if (base == -EBUSY) {
			va_purge(~0UL, 0, true);
			base = va_place_spans(offsets, sizes, count, align, lo, hi, vas);
		}
	}
	if (IS_ERR_VALUE(base)) {
		for (int i = 0; areas && vas && i < count; i++) {
			kfree(areas[i]);
			if (vas[i])
				va_record_free(vas[i]);
		}
		kfree(areas);
		kfree(vas);
		return nullptr;
	}
	for (int i = 0; i < count; i++) {
		vm_struct* a = areas[i];
		a->addr = reinterpret_cast<void*>(vas[i]->range_start);
		a->size = sizes[i];
		a->asked_size = sizes[i];
		a->flags = VM_VMALLOC | VM_UNGUARDED;
		a->caller = __builtin_return_address(0);
		__atomic_store_n(&vas[i]->area, a, __ATOMIC_RELEASE);
	}
	kfree(vas);
	return areas;
}

void percpu_areas_free(vm_struct** areas, int count)
{
	for (int i = 0; i < count; i++)
		if (areas[i])
			free_vm_area(areas[i]);
	kfree(areas);
}

void early_area_add(vm_struct* area)
{
	BUG_ON(areas_ready);
	unsigned long a = addr_of(area->addr);
	vm_struct** link = &early_areas;
	for (; *link; link = &(*link)->next_early) {
		unsigned long b = addr_of((*link)->addr);
		if (a < b) {
			BUG_ON(a + area->size > b);
			break;
		}
		BUG_ON(b + (*link)->size > a);
	}
	area->next_early = *link;
	*link = area;
}

void early_area_register(vm_struct* area, unsigned long align)
{
	unsigned long a = VMALLOC_START;
	for (vm_struct* v = early_areas; v; v = v->next_early)
		if (addr_of(v->addr) + v->size > a)
			a = addr_of(v->addr) + v->size;
	area->addr = reinterpret_cast<void*>((a + align - 1) & ~(align - 1));
	early_area_add(area);
}

void vmalloc_init()
{
	unsigned int n = num_possible_cpus();
	n = n < 1 ? 1 : n > MAX_VMAP_NODES ? MAX_VMAP_NODES : n;
	va_setup(1, ~0UL, VMALLOC_START, window_end, n, 65536, 0);
	vmap_blocks_init();
	vfree_deferred_init();
	for (vm_struct* v = early_areas; v; v = v->next_early) {
		unsigned long a = addr_of(v->addr);
		long got = va_range_alloc(v->size, 1, a, a + v->size, GFP_NOWAIT, 0, v);
		BUG_ON(got != static_cast<long>(a));
	}
}

} // namespace tarvo
