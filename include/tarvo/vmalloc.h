// vmalloc areas: virtually contiguous kernel memory in the window
// 0xffffc90000000000 - 0xffffe8ffffffffff, and the address ranges of that
// window.
#pragma once

#include <asm/pgtable.h>
#include <tarvo/gfp_types.h>
#include <tarvo/types.h>

namespace tarvo {

struct page;
struct seq_buf;
struct notifier_block;

// VMALLOC_START..VMALLOC_END (inclusive) and the module area come from
// the architecture's layout.

// Area flags.
constexpr unsigned long VM_IOREMAP = 0x1;
constexpr unsigned long VM_VMALLOC = 0x2;
constexpr unsigned long VM_VMAP = 0x4;
constexpr unsigned long VM_USER = 0x8;
constexpr unsigned long VM_COHERENT = 0x10;
constexpr unsigned long VM_FILLING = 0x20;
constexpr unsigned long VM_UNGUARDED = 0x40;
constexpr unsigned long VM_RESET_PERMS = 0x100;
constexpr unsigned long VM_PUT_PAGES = 0x200;
constexpr unsigned long VM_ALLOW_HUGE = 0x400;
constexpr unsigned long VM_PIECEMEAL = 0x1000;

struct vm_struct {
	vm_struct* next_early; // areas registered before set-up
	void* addr;
	unsigned long size; // with the guard page
	unsigned long flags;
	page** page_array;
	unsigned int run_order; // order of each mapped run: 0 or 9
	unsigned int page_count;
	phys_addr_t phys_base;
	const void* caller;
	unsigned long asked_size;
};

inline bool is_vmalloc_addr(const void* p)
{
	unsigned long a = reinterpret_cast<unsigned long>(p);
	return a >= VMALLOC_START && a <= VMALLOC_END;
}

inline bool is_vmalloc_or_module_addr(const void* p)
{
	unsigned long a = reinterpret_cast<unsigned long>(p);
	return is_vmalloc_addr(p) || (a >= MODULES_VADDR && a < MODULES_END);
}

// An area of `size` bytes (rounded to 1 << page_shift, plus a guard page
// unless VM_UNGUARDED) in [start, end); NULL on failure.
[[nodiscard]] vm_struct* vm_area_get(unsigned long size, unsigned long align, unsigned int page_shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node, gfp_t gfp,
				     const void* caller);
// The area that starts at `addr`, or NULL.
vm_struct* vm_area_lookup(const void* addr);
// Unlinks the area at `addr` and unmaps it (its range is freed lazily);
// NULL when none.
vm_struct* vm_area_remove(const void* addr);
// Removes and frees an area from vm_area_get (not its pages).
void free_vm_area(vm_struct* area);

// Flushes every lazily freed range and dirty vm_map_ram space now.
void vm_unmap_aliases();
// Told (with a pointer to a count of freed pages) when the window is full.
[[nodiscard]] int register_vmap_purge_notifier(notifier_block* nb);
[[nodiscard]] int unregister_vmap_purge_notifier(notifier_block* nb);

// Virtually contiguous memory: NULL when the request cannot be met.
[[nodiscard]] void* vmalloc_noprof(unsigned long size);
[[nodiscard]] void* vzalloc_noprof(unsigned long size);
[[nodiscard]] void* vmalloc_node_noprof(unsigned long size, int node);
[[nodiscard]] void* vzalloc_node_noprof(unsigned long size, int node);
[[nodiscard]] void* vmalloc_32_noprof(unsigned long size);
[[nodiscard]] void* vmalloc_user_noprof(unsigned long size);
[[nodiscard]] void* vmalloc_32_user_noprof(unsigned long size);
// May be mapped with 2 MiB pages.
[[nodiscard]] void* vmalloc_huge_noprof(unsigned long size, gfp_t gfp);
[[nodiscard]] void* __vmalloc_noprof(unsigned long size, gfp_t gfp);
// The general form: `size` bytes aligned to `align` in [start, end).
[[nodiscard]] void* vmalloc_range_alloc(unsigned long size, unsigned long align, unsigned long start,
					unsigned long end, gfp_t gfp, pteval_t prot, unsigned long vm_flags, int node,
					const void* caller);
[[nodiscard]] void* vmalloc_node_alloc(unsigned long size, unsigned long align, gfp_t gfp, int node,
				       const void* caller);
// Resizes in place when the area allows, else moves; size 0 frees.
[[nodiscard]] void* vmalloc_resize(const void* addr, unsigned long size, gfp_t gfp);
#define vmalloc(size) ::tarvo::vmalloc_noprof(size)
#define vzalloc(size) ::tarvo::vzalloc_noprof(size)
#define vmalloc_huge(size, gfp) ::tarvo::vmalloc_huge_noprof(size, gfp)
// NULL is ignored; from interrupt context the free is deferred.
void vfree(const void* addr);

// Maps `count` pages contiguously (not executable); vunmap leaves the pages.
[[nodiscard]] void* vmap(page** pages, unsigned int count, unsigned long flags, pteval_t prot);
void vunmap(const void* addr);
// Maps raw frames that have no page record.
[[nodiscard]] void* vmap_pfn(const unsigned long* pfns, unsigned int count, pteval_t prot);

// Short-lived mappings: up to 64 pages come from per-CPU blocks.
[[nodiscard]] void* vm_map_ram(page** pages, unsigned int count, int node);
void vm_unmap_ram(const void* addr, unsigned int count);

// Areas with VM_PIECEMEAL: pages mapped and unmapped in place.
[[nodiscard]] int sparse_area_map_pages(vm_struct* area, unsigned long start, unsigned long end, page** pages);
[[nodiscard]] int sparse_area_unmap_pages(vm_struct* area, unsigned long start, unsigned long end);
// Maps physical `phys` at [addr, end) of a VM_IOREMAP area.
[[nodiscard]] int ioremap_map_range(unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot);
// Maps pages at [start, end) in runs of 1 << page_shift bytes.
[[nodiscard]] int map_pages_range(unsigned long start, unsigned long end, pteval_t prot, page** pages,
				  unsigned int page_shift);

// The page behind a vmalloc or module address, or NULL.
page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
// Copies `count` bytes from `addr` into the kernel buffer `buf`: holes,
// unfinished, I/O and piecemeal areas read as zeros. The bytes delivered.
size_t vmalloc_read_iter(char* buf, unsigned long addr, size_t count);
// Continues a log line with the area holding `addr`; false when none.
bool vmalloc_describe_addr(const void* addr);
// Pages held by vmalloc areas.
unsigned long vmalloc_page_count();

// Per-CPU chunk areas: `count` areas whose starts lie `offsets[i]` above
// one common base and which are `sizes[i]` bytes long (no guard pages),
// placed as high in the window as they fit. Offsets, sizes and `align` are
// page multiples (`align` a power of two). Returns a kmalloc'ed array of
// `count` areas, or NULL; percpu_areas_free releases areas and array.
[[nodiscard]] vm_struct** percpu_areas_get(const unsigned long* offsets, const size_t* sizes, int count,
					   size_t align);
void percpu_areas_free(vm_struct** areas, int count);

// The text of /proc/vmallocinfo.
void vmallocinfo_show(seq_buf* s);

// Fixed areas registered by architecture code before set-up.
void early_area_add(vm_struct* area);
void early_area_register(vm_struct* area, unsigned long align);

// Start-up: the range allocator, its nodes and caches.
void vmalloc_init();

} // namespace tarvo
