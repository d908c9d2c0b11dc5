// vmalloc areas: virtually contiguous kernel memory in the window
// 0xffffc90000000000 - 0xffffe8ffffffffff, and the address ranges of that
// window.
#pragma once

#include <asm/pgtable.h>
#include <tarvo/gfp_types.h>
#include <tarvo/types.h>

namespace tarvo {

struct page;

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
	unsigned int run_order;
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
// Unlinks the area at `addr` (its range is freed lazily); NULL when none.
vm_struct* vm_area_remove(const void* addr);
// Flushes every lazily freed range now.
void vm_unmap_aliases();

// Virtually contiguous memory: NULL when the request cannot be met.
[[nodiscard]] void* vmalloc_noprof(unsigned long size);
[[nodiscard]] void* vzalloc_noprof(unsigned long size);
[[nodiscard]] void* vmalloc_user_noprof(unsigned long size);
[[nodiscard]] void* __vmalloc_noprof(unsigned long size, gfp_t gfp);
[[nodiscard]] void* vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
				       unsigned long end, gfp_t gfp, pteval_t prot, unsigned long vm_flags, int node,
				       const void* caller);
#define vmalloc(size) ::tarvo::vmalloc_noprof(size)
#define vzalloc(size) ::tarvo::vzalloc_noprof(size)
void vfree(const void* addr);

// Maps `count` pages contiguously (not executable); vunmap leaves the pages.
[[nodiscard]] void* vmap(page** pages, unsigned int count, unsigned long flags, pteval_t prot);
void vunmap(const void* addr);

// The page behind a vmalloc address, or NULL.
page* vmalloc_to_page(const void* addr);
// Pages held by vmalloc areas.
unsigned long vmalloc_page_count();

// Start-up: the range allocator and its caches.
void vmalloc_init();

} // namespace tarvo
