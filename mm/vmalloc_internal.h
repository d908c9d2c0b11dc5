// The vmalloc range allocator's records, shared by the area code and its
// tests.
#pragma once

#include <tarvo/list.h>
#include <tarvo/rbtree.h>
#include <tarvo/spinlock.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

struct vmap_area {
	unsigned long range_start, range_end; // [start, end)
	rb_tree_node tree_link; // free tree, busy tree or lazy tree
	list_links list_link; // the sorted list beside that tree, a pool or a purge list
	union {
		unsigned long max_free_below; // free tree: largest range in this subtree
		vm_struct* area; // busy tree
	};
	unsigned long range_flags;
};

// range_flags: bits 8 and up hold the pool's node id + 1 (0: global tree).
constexpr unsigned long VMAP_RAM = 0x1;
constexpr unsigned long VMAP_BLOCK = 0x2;
constexpr unsigned int VMAP_NODE_SHIFT = 8;

constexpr unsigned int MAX_VA_POOL_PAGES = 256;
constexpr unsigned int MAX_VMAP_NODES = 128;

// An address-ordered tree with its sorted list.
struct va_tree {
	spinlock_t lock; // guards root and list
	rb_tree_root root;
	list_links list;
};

struct va_pool {
	list_links head; // ranges of exactly (index + 1) pages
	unsigned long len;
};

struct vmap_node {
	va_pool pool[MAX_VA_POOL_PAGES]; // pools_lock
	spinlock_t pools_lock;
	bool no_refill; // purge_lock: purged ranges skip the pools
	va_tree busy; // allocated ranges starting in this node's zones
	va_tree lazy; // freed, not yet flushed
	list_links purging; // purge_lock: taken from lazy for this purge
	unsigned long purged_count;
};

// Takes [start, end) of the window out of circulation, at the lowest fit
// of `size` bytes aligned to `align` in [vstart, vend); the address, or an
// error number (-EINVAL, -EBUSY before set-up or when the window is full,
// -ENOMEM). Kernel addresses are negative as longs: test with IS_ERR_VALUE.
[[nodiscard]] long va_range_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  gfp_t gfp, unsigned long range_flags, vm_struct* area);
// The busy range that starts at `addr`, unlinked; NULL when none.
vmap_area* va_busy_take(unsigned long addr);
vmap_area* va_busy_find(unsigned long addr); // containing addr
// Frees a range lazily: it is reused only after the purge that flushed it.
void va_free_lazy(vmap_area* va);
// Returns every lazily freed range after one TLB flush over [start, end)
// widened to the purged ranges; `full_decay` empties the pools too. True
// when anything was purged.
bool va_purge(unsigned long start, unsigned long end, bool full_decay);
bool va_purge_lazy(); // the drain: empty range, no full decay
// Frees ranges not yet mapped (no flush needed).
void va_free_now(vmap_area* va);
// Records of the "vmap_area" cache.
vmap_area* va_record(gfp_t gfp);
void va_record_free(vmap_area* va);

// Seams to the rest of the area code (the tests provide their own):
// the TLB flush for a purged span, the purge notifier chain (adds freed
// pages to *freed), the purge of fragmented vm_map_ram blocks, and the
// report of a failed search.
void vmap_flush_tlb_range(unsigned long start, unsigned long end);
void vmap_purge_notify(unsigned long* freed);
void vmap_blocks_purge_fragmented(bool force);
// The rate-limited report of a range that could not be found.
void vmap_alloc_failed(unsigned long size, unsigned long vstart, unsigned long vend);

// The purge mutex's stand-in: purges, the pool shrink and vm_unmap_aliases
// run one at a time.
extern spinlock_t purge_lock;
extern bool areas_ready;

// The nodes, for the views that walk every busy and lazy range.
extern vmap_node* vmap_nodes;
extern unsigned int nr_vmap_nodes;
extern unsigned long vmap_zone_size;
vmap_node* addr_to_node(unsigned long addr);

// Pool ranges in all nodes (the "vmap-node" shrinker's count), and the
// shrinker's scan: every pool fully decayed.
unsigned long va_pool_count();
void va_pools_shrink();

// Per-CPU chunk placement: `count` spans at base + offsets[i] of sizes[i]
// bytes, as high below `vend` as they all fit in free ranges; the records
// are filled and linked busy. The base, or an error number.
[[nodiscard]] long va_place_spans(const unsigned long* offsets, const size_t* sizes, int count, unsigned long align,
				  unsigned long vstart, unsigned long vend, vmap_area** vas);

// Walks the free ranges in address order (tests and views).
void va_for_each_free(void (*fn)(unsigned long start, unsigned long end, void* arg), void* arg);
// Whether the free tree, its list and the cached maxima agree (tests).
bool va_check_free_tree();
// Number of pages freed lazily and not yet purged.
unsigned long va_lazy_pages();
unsigned long lazy_max_pages();

// Sets up the allocator: the free tree over [free_lo, free_hi), pools
// serving requests for exactly [win_lo, win_hi), `nodes` nodes of
// `zone_size`-byte zones; the lazy limit follows `online_cpus` (0: the
// CPUs online at each free).
void va_setup(unsigned long free_lo, unsigned long free_hi, unsigned long win_lo, unsigned long win_hi,
	      unsigned int nodes, unsigned long zone_size, unsigned int online_cpus);
// Tests: one node over [lo, hi).
void va_tree_init(unsigned long lo, unsigned long hi);
// Tests: drops every range and node so that va_setup may run again.
void va_teardown();

// Page-table side (vmalloc_pgtable.cpp).
[[nodiscard]] int vmap_range_map(unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot,
				 unsigned int max_shift);
void vmap_range_unmap(unsigned long start, unsigned long end);
// The leaf entry mapping `addr` and its size shift (12, 21, 30); 0 when none.
pteval_t vmap_lookup(unsigned long addr, unsigned int* shift);
extern bool huge_vmalloc_allowed;
extern unsigned int ioremap_page_shift_max;
bool vmap_pmd_leaves_ok();

// vm_map_ram blocks (vmalloc_block.cpp): whether `va` backs a block, and
// the used pages of the block at `addr` for the readers.
bool vmap_block_page_used(unsigned long addr);
void vmap_blocks_init();

// Frees asked from interrupt context (vmalloc_deferred.cpp): queued on
// this CPU's list, freed by this CPU's work item. The flush waits until
// every frees queued before it is done.
void vfree_deferred_init();
void vfree_deferred(const void* addr);
void vfree_deferred_flush();

} // namespace tarvo
