// The vmalloc window's address ranges: a free tree ordered by address and
// augmented with the largest free range below each node (lowest-fit search
// in logarithmic time), a busy tree of allocated ranges, and a lazy tree of
// freed ranges whose TLB entries may still be live until the next purge.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/rbtree_augmented.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>

#include <tarvo/err.h>

#include "vmalloc_internal.h"

namespace tarvo {

unsigned long lazy_max_pages_value;

namespace {

constexpr unsigned long vm_page = 4096;

kmem_cache* vmap_area_cache;

DEFINE_SPINLOCK(free_area_lock); // guards free_tree, free_list
rb_tree_root free_tree;
LIST_HEAD(free_list);

DEFINE_SPINLOCK(busy_lock); // guards busy_tree, busy_list
rb_tree_root busy_tree;
LIST_HEAD(busy_list);

DEFINE_SPINLOCK(lazy_lock); // guards lazy_tree, lazy_list
rb_tree_root lazy_tree;
LIST_HEAD(lazy_list);
unsigned long lazy_pages; // lazy_lock

DEFINE_SPINLOCK(purge_lock); // stands in for the purge mutex: one purge at a time
bool areas_ready;

vmap_area* va_of(rb_tree_node* n) { return n ? rb_entry(n, vmap_area, tree_link) : nullptr; }
unsigned long va_size(const vmap_area* va) { return va->range_end - va->range_start; }
unsigned long subtree_max(rb_tree_node* n) { return n ? va_of(n)->max_free_below : 0; }

unsigned long compute_max(vmap_area* va)
{
	unsigned long m = va_size(va);
	unsigned long l = subtree_max(va->tree_link.left);
	unsigned long r = subtree_max(va->tree_link.right);
	if (l > m)
		m = l;
	return r > m ? r : m;
}

void aug_propagate(rb_tree_node* n, rb_tree_node* stop)
{
	while (n != stop) {
		vmap_area* va = va_of(n);
		unsigned long m = compute_max(va);
		if (va->max_free_below == m)
			break;
		va->max_free_below = m;
		n = rb_parent(n);
	}
}

void aug_copy(rb_tree_node* o, rb_tree_node* n) { va_of(n)->max_free_below = va_of(o)->max_free_below; }

void aug_rotate(rb_tree_node* o, rb_tree_node* n)
{
	va_of(n)->max_free_below = va_of(o)->max_free_below;
	va_of(o)->max_free_below = compute_max(va_of(o));
}

const rb_augment_callbacks free_augment = {aug_propagate, aug_copy, aug_rotate};

// Recomputes the cached maxima from `va` to the root.
void propagate_up(vmap_area* va)
{
	for (rb_tree_node* n = &va->tree_link; n; n = rb_parent(n))
		va_of(n)->max_free_below = compute_max(va_of(n));
}

// Links `va` by address into a tree and its sorted list; false when it
// overlaps a range already there.
bool link_by_address(vmap_area* va, rb_tree_root* root, list_links* list, vmap_area** overlap)
{
	rb_tree_node** link = &root->node;
	rb_tree_node* parent = nullptr;
	while (*link) {
		vmap_area* t = va_of(*link);
		parent = *link;
		if (va->range_end <= t->range_start)
			link = &(*link)->left;
		else if (va->range_start >= t->range_end)
			link = &(*link)->right;
		else {
			*overlap = t;
			return false;
		}
	}
	// Sorted list: after the in-order predecessor, or first (found before
	// the node joins the tree).
	rb_tree_node* prev = nullptr;
	if (parent)
		prev = link == &parent->right ? parent : rb_prev(parent);
	rb_link_node(&va->tree_link, parent, link);
	list_add(&va->list_link, prev ? &va_of(prev)->list_link : list);
	return true;
}

void insert_plain(vmap_area* va, rb_tree_root* root, list_links* list)
{
	vmap_area* overlap;
	BUG_ON(!link_by_address(va, root, list, &overlap));
	rb_insert_color(&va->tree_link, root);
}

void erase_plain(vmap_area* va, rb_tree_root* root)
{
	rb_erase(&va->tree_link, root);
	list_del(&va->list_link);
	RB_CLEAR_NODE(&va->tree_link);
}

void free_erase(vmap_area* va)
{
	rb_erase_augmented(&va->tree_link, &free_tree, &free_augment);
	list_del(&va->list_link);
	RB_CLEAR_NODE(&va->tree_link);
}

vmap_area* va_record(gfp_t gfp) { return static_cast<vmap_area*>(kmem_cache_alloc_noprof(vmap_area_cache, gfp)); }
void va_record_free(vmap_area* va) { kmem_cache_free(vmap_area_cache, va); }

// Puts a range back into the free tree, merging it with free neighbours.
// Caller holds free_area_lock.
void free_insert_merge(vmap_area* va)
{
	vmap_area* overlap = nullptr;
	if (!link_by_address(va, &free_tree, &free_list, &overlap)) {
		pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->range_start, va->range_end,
			overlap->range_start, overlap->range_end);
		va_record_free(va);
		return;
	}
	va->max_free_below = va_size(va);
	aug_propagate(rb_parent(&va->tree_link), nullptr);
	rb_insert_augmented(&va->tree_link, &free_tree, &free_augment);
	propagate_up(va);

	vmap_area* next = va->list_link.next != &free_list ? list_entry(va->list_link.next, vmap_area, list_link)
							   : nullptr;
	vmap_area* prev = va->list_link.prev != &free_list ? list_entry(va->list_link.prev, vmap_area, list_link)
							   : nullptr;
	if (next && next->range_start == va->range_end) {
		free_erase(va);
		next->range_start = va->range_start;
		propagate_up(next);
		va_record_free(va);
		va = next;
	}
	if (prev && prev->range_end == va->range_start) {
		free_erase(va);
		prev->range_end = va->range_end;
		propagate_up(prev);
		va_record_free(va);
	}
}

unsigned long align_up(unsigned long v, unsigned long a) { return (v + a - 1) & ~(a - 1); }

bool fits_in(const vmap_area* va, unsigned long size, unsigned long align, unsigned long vstart)
{
	unsigned long s = align_up(va->range_start > vstart ? va->range_start : vstart, align);
	if (s + size < s)
		return false;
	return s + size <= va->range_end;
}

// Lowest free range that can hold the request; NULL when none.
vmap_area* find_lowest_fit(unsigned long size, unsigned long align, unsigned long vstart, bool exact)
{
	unsigned long length = (align > vm_page && !exact) ? size + align - 1 : size;
	rb_tree_node* node = free_tree.node;
	while (node) {
		vmap_area* va = va_of(node);
		if (subtree_max(node->left) >= length && vstart < va->range_start) {
			node = node->left;
			continue;
		}
		if (fits_in(va, size, align, vstart))
			return va;
		if (subtree_max(node->right) >= length) {
			node = node->right;
			continue;
		}
		// Climb: the first parent that fits, or whose right subtree may.
		for (;;) {
			node = rb_parent(node);
			if (!node)
				return nullptr;
			va = va_of(node);
			if (fits_in(va, size, align, vstart))
				return va;
			if (subtree_max(node->right) >= length && vstart <= va->range_start) {
				vstart = va->range_start + 1;
				node = node->right;
				break;
			}
		}
	}
	return nullptr;
}

// Cuts [nstart, nstart + size) out of free range `va`. Caller holds
// free_area_lock; `spare` is used (and cleared) for a split.
int cut_free_range(vmap_area* va, unsigned long nstart, unsigned long size, vmap_area** spare)
{
	unsigned long nend = nstart + size;
	if (va->range_start == nstart && va->range_end == nend) {
		free_erase(va);
		va_record_free(va);
	} else if (va->range_start == nstart) {
		va->range_start = nend;
		propagate_up(va);
	} else if (va->range_end == nend) {
		va->range_end = nstart;
		propagate_up(va);
	} else {
		vmap_area* left = *spare;
		if (!left)
			left = va_record(GFP_NOWAIT);
		if (!left) {
			WARN_ONCE(true, "vmalloc: no record to split a free range\n");
			return -ENOMEM;
		}
		*spare = nullptr;
		left->range_start = va->range_start;
		left->range_end = nstart;
		va->range_start = nend;
		propagate_up(va);
		free_insert_merge(left);
	}
	return 0;
}

long try_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
	       vmap_area** spare)
{
	SpinGuard g(free_area_lock);
	bool exact = vend - vstart == size;
	vmap_area* va = find_lowest_fit(size, align, vstart, exact);
	if (!va)
		return -EBUSY;
	unsigned long nstart = align_up(va->range_start > vstart ? va->range_start : vstart, align);
	if (nstart + size > vend || nstart + size < nstart)
		return -EBUSY;
	int err = cut_free_range(va, nstart, size, spare);
	if (err)
		return err;
	return static_cast<long>(nstart);
}

} // namespace

void va_tree_init(unsigned long lo, unsigned long hi)
{
	if (!vmap_area_cache)
		vmap_area_cache = kmem_cache_create("vmap_area", sizeof(vmap_area), 8, SLAB_PANIC, nullptr);
	unsigned int fls_cpus = static_cast<unsigned int>(fls(num_online_cpus()));
	lazy_max_pages_value = fls_cpus * 8192;
	vmap_area* va = va_record(GFP_NOWAIT);
	BUG_ON(!va);
	va->range_start = lo;
	va->range_end = hi;
	va->range_flags = 0;
	{
		SpinGuard g(free_area_lock);
		free_insert_merge(va);
	}
	areas_ready = true;
}

long va_range_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend, gfp_t gfp,
		    unsigned long range_flags, vm_struct* area)
{
	if (!size || (size & (vm_page - 1)) || !align || (align & (align - 1)))
		return -EINVAL;
	if (!areas_ready)
		return -EBUSY;
	vmap_area* va = va_record(gfp & (GFP_KERNEL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_NOWARN));
	if (!va)
		return -ENOMEM;
	// A split needs a second record: get it before taking the lock.
	vmap_area* spare = va_record(gfp & (GFP_KERNEL | __GFP_NOWARN));
	long addr;
	bool purged = false;
	for (;;) {
		addr = try_alloc(size, align, vstart, vend, &spare);
		if (!IS_ERR_VALUE(addr) || purged || addr == -ENOMEM)
			break;
		// Lazily freed ranges may make room.
		purged = true;
		if (!va_purge_lazy())
			break;
	}
	if (spare)
		va_record_free(spare);
	if (IS_ERR_VALUE(addr)) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
				size, vstart, vend);
		va_record_free(va);
		return addr == -ENOMEM ? -ENOMEM : -EBUSY;
	}
	unsigned long start = static_cast<unsigned long>(addr);
	BUG_ON((start & (align - 1)) || start < vstart || start + size > vend);
	va->range_start = start;
	va->range_end = start + size;
	va->area = area;
	va->range_flags = range_flags;
	if (area) {
		area->addr = reinterpret_cast<void*>(start);
		area->size = size;
	}
	SpinGuard g(busy_lock);
	insert_plain(va, &busy_tree, &busy_list);
	return addr;
}

namespace {

// The busy range holding `addr` (or, with `exact`, starting at it).
vmap_area* busy_lookup(unsigned long addr, bool exact)
{
	rb_tree_node* n = busy_tree.node;
	while (n) {
		vmap_area* va = va_of(n);
		if (addr < va->range_start)
			n = n->left;
		else if (exact ? addr > va->range_start : addr >= va->range_end)
			n = n->right;
		else
			return va;
	}
	return nullptr;
}

} // namespace

vmap_area* va_busy_find(unsigned long addr)
{
	SpinGuard g(busy_lock);
	return busy_lookup(addr, false);
}

vmap_area* va_busy_take(unsigned long addr)
{
	SpinGuard g(busy_lock);
	vmap_area* va = busy_lookup(addr, true);
	if (va)
		erase_plain(va, &busy_tree);
	return va;
}

void va_free_now(vmap_area* va)
{
	SpinGuard g(free_area_lock);
	free_insert_merge(va);
}

void va_free_lazy(vmap_area* va)
{
	unsigned long pages = va_size(va) / vm_page;
	bool over;
	{
		SpinGuard g(lazy_lock);
		insert_plain(va, &lazy_tree, &lazy_list);
		lazy_pages += pages;
		over = lazy_pages > lazy_max_pages_value;
	}
	// No work queue yet: the caller (process context) drains at once.
	if (over)
		va_purge_lazy();
}

bool va_purge_lazy()
{
	SpinGuard purge(purge_lock);
	LIST_HEAD(purging);
	{
		SpinGuard g(lazy_lock);
		if (list_empty(&lazy_list))
			return false;
		list_splice_init(&lazy_list, &purging);
		lazy_tree.node = nullptr;
	}
	unsigned long start = list_first_entry(&purging, vmap_area, list_link)->range_start;
	unsigned long end = list_last_entry(&purging, vmap_area, list_link)->range_end;
	// One flush for the union, before any purged range can be reused.
	vmap_flush_tlb_range(start, end);
	unsigned long pages = 0;
	vmap_area* va;
	vmap_area* tmp;
	list_for_each_entry_safe(va, tmp, &purging, list_link) {
		pages += va_size(va) / vm_page;
		list_del(&va->list_link);
		SpinGuard g(free_area_lock);
		free_insert_merge(va);
	}
	SpinGuard g(lazy_lock);
	lazy_pages -= pages;
	return true;
}

void vm_unmap_aliases()
{
	if (areas_ready)
		va_purge_lazy();
}

unsigned long va_lazy_pages()
{
	SpinGuard g(lazy_lock);
	return lazy_pages;
}

bool va_check_free_tree()
{
	SpinGuard g(free_area_lock);
	list_links* pos = free_list.next;
	unsigned long last_end = 0;
	for (rb_tree_node* n = rb_first(&free_tree); n; n = rb_next(n)) {
		vmap_area* va = va_of(n);
		if (pos != &va->list_link || (last_end && va->range_start <= last_end))
			return false;
		if (va->max_free_below != compute_max(va))
			return false;
		last_end = va->range_end;
		pos = pos->next;
	}
	return pos == &free_list;
}

void va_for_each_free(void (*fn)(unsigned long start, unsigned long end, void* arg), void* arg)
{
	SpinGuard g(free_area_lock);
	vmap_area* va;
	list_for_each_entry(va, &free_list, list_link) fn(va->range_start, va->range_end, arg);
}

} // namespace tarvo
