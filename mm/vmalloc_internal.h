// The vmalloc range allocator's records, shared by the area code and its
// tests.
#pragma once

#include <tarvo/list.h>
#include <tarvo/rbtree.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

struct vmap_area {
	unsigned long range_start, range_end; // [start, end)
	rb_tree_node tree_link; // free tree, busy tree or lazy tree
	list_links list_link; // the sorted list beside that tree
	union {
		unsigned long max_free_below; // free tree: largest range in this subtree
		vm_struct* area; // busy tree
	};
	unsigned long range_flags;
};

constexpr unsigned long VMAP_RAM = 0x1;
constexpr unsigned long VMAP_BLOCK = 0x2;

// Takes [start, end) of the window out of circulation, at the lowest fit
// of `size` bytes aligned to `align` in [vstart, vend); the address, or an
// error number (-EINVAL, -EBUSY before set-up or when the window is full,
// -ENOMEM). Kernel addresses are negative as longs: test with IS_ERR_VALUE.
[[nodiscard]] long va_range_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  gfp_t gfp, unsigned long range_flags, vm_struct* area);
// The busy range that starts at `addr`, unlinked; NULL when none.
vmap_area* va_busy_take(unsigned long addr);
vmap_area* va_busy_find(unsigned long addr); // containing addr
// Frees a range lazily: it is reused only after the next purge.
void va_free_lazy(vmap_area* va);
// Returns every lazily freed range to the free tree after one TLB flush;
// true when anything was purged.
bool va_purge_lazy();
// Frees ranges not yet mapped (no flush needed).
void va_free_now(vmap_area* va);

// TLB flush for a purged span (the architecture's).
void vmap_flush_tlb_range(unsigned long start, unsigned long end);

// Walks the free ranges in address order (tests and /proc views).
void va_for_each_free(void (*fn)(unsigned long start, unsigned long end, void* arg), void* arg);
// Whether the free tree, its list and the cached maxima agree (tests).
bool va_check_free_tree();
// Number of pages freed lazily and not yet purged.
unsigned long va_lazy_pages();
// Sets up the free tree over [lo, hi) (tests: a smaller window).
void va_tree_init(unsigned long lo, unsigned long hi);
extern unsigned long lazy_max_pages_value;

} // namespace tarvo
