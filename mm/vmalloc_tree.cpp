// The vmalloc window's address ranges: a free tree ordered by address and
// augmented with the largest free range below each node (lowest-fit search
// in logarithmic time); per-node busy trees of allocated ranges, lazy trees
// of freed ranges whose TLB entries may still be live until the next purge,
// and pools of small ranges recycled without touching the free tree.
//
// Lock order: purge_lock, then a node's pools_lock or a tree's lock, then
// free_area_lock.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/rbtree_augmented.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/workqueue.h>

#include <tarvo/err.h>

#include "vmalloc_internal.h"

namespace tarvo {

DEFINE_SPINLOCK(purge_lock);
bool areas_ready;
vmap_node* vmap_nodes;
unsigned int nr_vmap_nodes;
unsigned long vmap_zone_size = 1;

namespace {

constexpr unsigned long vm_page = 4096;

kmem_cache* vmap_area_cache;

DEFINE_SPINLOCK(free_area_lock); // guards free_tree, free_list
rb_tree_root free_tree;
LIST_HEAD(free_list);

// Requests for exactly [window_lo, window_hi) may be served from pools.
unsigned long window_lo, window_hi;

vmap_node single_node;
vmap_area* spare_range[NR_CPUS]; // per CPU, exchanged atomically
long lazy_pages; // atomic
unsigned int lazy_cpus; // 0: follow the online CPUs
bool purge_running; // purge_lock: a drain from inside a purge waits

vmap_area* va_of(rb_tree_node* n) { return n ? rb_entry(n, vmap_area, tree_link) : nullptr; }
unsigned long va_size(const vmap_area* va) { return va->range_end - va->range_start; }
unsigned long subtree_max(rb_tree_node* n) { return n ? va_of(n)->max_free_below : 0; }
unsigned long align_up(unsigned long v, unsigned long a) { return (v + a - 1) & ~(a - 1); }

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

// Caller holds t->lock. False (with the overlap warned) when not linked.
bool tree_insert(vmap_area* va, va_tree* t)
{
	vmap_area* overlap = nullptr;
	if (!link_by_address(va, &t->root, &t->list, &overlap)) {
		pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->range_start, va->range_end,
			overlap->range_start, overlap->range_end);
		return false;
	}
	rb_insert_color(&va->tree_link, &t->root);
	return true;
}

void tree_erase(vmap_area* va, va_tree* t)
{
	rb_erase(&va->tree_link, &t->root);
	list_del(&va->list_link);
	RB_CLEAR_NODE(&va->tree_link);
}

void free_erase(vmap_area* va)
{
	rb_erase_augmented(&va->tree_link, &free_tree, &free_augment);
	list_del(&va->list_link);
	RB_CLEAR_NODE(&va->tree_link);
}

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

// Returns a list of ranges to the free tree under one lock hold.
void free_insert_list(list_links* head)
{
	SpinGuard g(free_area_lock);
	vmap_area* va;
	vmap_area* tmp;
	list_for_each_entry_safe(va, tmp, head, list_link) {
		list_del(&va->list_link);
		free_insert_merge(va);
	}
}

bool fits_in(const vmap_area* va, unsigned long size, unsigned long align, unsigned long vstart)
{
	unsigned long s = align_up(va->range_start > vstart ? va->range_start : vstart, align);
	if (s + size < s || s < va->range_start)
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

// The pool node recorded in a range, or NULL (taken from the free tree).
vmap_node* encoded_node(const vmap_area* va)
{
	unsigned long id = va->range_flags >> VMAP_NODE_SHIFT;
	return id && id <= nr_vmap_nodes ? &vmap_nodes[id - 1] : nullptr;
}

unsigned long encode_node(unsigned int id)
{
	if (id >= nr_vmap_nodes) {
		WARN_ONCE(true, "Encode wrong node id (%u)\n", id);
		return 0;
	}
	return static_cast<unsigned long>(id + 1) << VMAP_NODE_SHIFT;
}

// The first range of the pool for `size` if it meets the alignment; a
// misaligned head goes to the tail and nothing is taken.
vmap_area* pool_take(vmap_node* vn, unsigned long size, unsigned long align)
{
	unsigned long idx = (size - 1) / vm_page;
	if (idx >= MAX_VA_POOL_PAGES)
		return nullptr;
	va_pool* pool = &vn->pool[idx];
	SpinGuard g(vn->pools_lock);
	if (list_empty(&pool->head))
		return nullptr;
	vmap_area* va = list_first_entry(&pool->head, vmap_area, list_link);
	if (va->range_start & (align - 1)) {
		list_move_tail(&va->list_link, &pool->head);
		return nullptr;
	}
	if (WARN_ONCE(va_size(va) != size || va->range_start < window_lo || va->range_end > window_hi,
		      "vmalloc: pool range 0x%lx-0x%lx does not serve %lu bytes\n", va->range_start, va->range_end,
		      size))
		return nullptr;
	list_del_init(&va->list_link);
	pool->len--;
	return va;
}

// This CPU's spare record for a split, installed before the free-area
// lock is taken; a spare that loses the race is freed.
void spare_fill(gfp_t gfp)
{
	unsigned int cpu = smp_processor_id();
	if (__atomic_load_n(&spare_range[cpu], __ATOMIC_RELAXED))
		return;
	vmap_area* va = va_record(gfp);
	vmap_area* none = nullptr;
	if (va && !__atomic_compare_exchange_n(&spare_range[cpu], &none, va, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_RELAXED))
		va_record_free(va);
}

long try_alloc_spare(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	unsigned int cpu = smp_processor_id();
	vmap_area* spare = __atomic_exchange_n(&spare_range[cpu], nullptr, __ATOMIC_ACQ_REL);
	long addr = try_alloc(size, align, vstart, vend, &spare);
	if (spare) {
		vmap_area* none = nullptr;
		if (!__atomic_compare_exchange_n(&spare_range[cpu], &none, spare, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_RELAXED))
			va_record_free(spare);
	}
	return addr;
}

void busy_insert(vmap_area* va)
{
	vmap_node* vn = addr_to_node(va->range_start);
	SpinGuard g(vn->busy.lock);
	BUG_ON(!tree_insert(va, &vn->busy));
}

// Decays one node's pools: all ranges (full) or a quarter of each pool
// go back to the free tree, the oldest first.
void pools_decay(vmap_node* vn, bool full)
{
	LIST_HEAD(back);
	for (unsigned int i = 0; i < MAX_VA_POOL_PAGES; i++) {
		va_pool* pool = &vn->pool[i];
		SpinGuard g(vn->pools_lock);
		unsigned long n = full ? pool->len : pool->len / 4;
		for (; n; n--) {
			vmap_area* va = list_last_entry(&pool->head, vmap_area, list_link);
			list_move(&va->list_link, &back);
			pool->len--;
		}
	}
	free_insert_list(&back);
}

// Takes a node's lazy ranges for this purge; false when it has none.
bool lazy_take(vmap_node* vn, unsigned long* start, unsigned long* end)
{
	SpinGuard g(vn->lazy.lock);
	if (list_empty(&vn->lazy.list))
		return false;
	unsigned long s = list_first_entry(&vn->lazy.list, vmap_area, list_link)->range_start;
	unsigned long e = list_last_entry(&vn->lazy.list, vmap_area, list_link)->range_end;
	list_splice_init(&vn->lazy.list, &vn->purging);
	vn->lazy.root.node = nullptr;
	if (s < *start)
		*start = s;
	if (e > *end)
		*end = e;
	return true;
}

// Small ranges of a pool node go back to its pool; the rest to the tree.
void purge_node(vmap_node* vn)
{
	LIST_HEAD(back);
	unsigned long pages = 0, count = 0;
	vmap_area* va;
	vmap_area* tmp;
	list_for_each_entry_safe(va, tmp, &vn->purging, list_link) {
		unsigned long n = va_size(va) / vm_page;
		vmap_node* home = encoded_node(va);
		pages += n;
		count++;
		list_del(&va->list_link);
		RB_CLEAR_NODE(&va->tree_link);
		if (!vn->no_refill && home && n <= MAX_VA_POOL_PAGES) {
			SpinGuard g(home->pools_lock);
			list_add(&va->list_link, &home->pool[n - 1].head);
			home->pool[n - 1].len++;
			continue;
		}
		list_add_tail(&va->list_link, &back);
	}
	__atomic_fetch_sub(&lazy_pages, static_cast<long>(pages), __ATOMIC_RELAXED);
	vn->purged_count = count;
	free_insert_list(&back);
}

void node_init(vmap_node* vn)
{
	for (auto& p : vn->pool) {
		INIT_LIST_HEAD(&p.head);
		p.len = 0;
	}
	spin_lock_init(&vn->pools_lock);
	vn->no_refill = false;
	va_tree* trees[] = { &vn->busy, &vn->lazy };
	for (va_tree* t : trees) {
		spin_lock_init(&t->lock);
		t->root.node = nullptr;
		INIT_LIST_HEAD(&t->list);
	}
	INIT_LIST_HEAD(&vn->purging);
	vn->purged_count = 0;
}

// Full purge for a failed allocation, then the notifier chain: whether a
// retry may find room. `stage` counts the attempts made.
bool make_room(int* stage)
{
	if (*stage == 0 || *stage == 2) {
		vmap_blocks_purge_fragmented(true);
		va_purge(~0UL, 0, true);
		(*stage)++;
		return true;
	}
	if (*stage == 1) {
		unsigned long freed = 0;
		vmap_purge_notify(&freed);
		(*stage)++;
		return freed != 0;
	}
	return false;
}

} // namespace

vmap_area* va_record(gfp_t gfp) { return static_cast<vmap_area*>(kmem_cache_alloc_noprof(vmap_area_cache, gfp)); }
void va_record_free(vmap_area* va) { kmem_cache_free(vmap_area_cache, va); }

vmap_node* addr_to_node(unsigned long addr) { return &vmap_nodes[(addr / vmap_zone_size) % nr_vmap_nodes]; }

long va_range_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend, gfp_t gfp,
		    unsigned long range_flags, vm_struct* area)
{
	if (!size || (size & (vm_page - 1)) || !align || (align & (align - 1)))
		return -EINVAL;
	if (!areas_ready)
		return -EBUSY;
	vmap_area* va = nullptr;
	if (vstart == window_lo && vend == window_hi && nr_vmap_nodes > 1) {
		unsigned int id = smp_processor_id() % nr_vmap_nodes;
		range_flags |= encode_node(id);
		va = pool_take(&vmap_nodes[id], size, align);
	}
	long addr;
	if (va) {
		addr = static_cast<long>(va->range_start);
	} else {
		va = va_record(gfp & (GFP_KERNEL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_NOWARN));
		if (!va)
			return -ENOMEM;
		int stage = 0;
		for (;;) {
			spare_fill(gfp & (GFP_KERNEL | __GFP_NOWARN));
			addr = try_alloc_spare(size, align, vstart, vend);
			if (!IS_ERR_VALUE(addr) || addr == -ENOMEM || !make_room(&stage))
				break;
		}
		if (IS_ERR_VALUE(addr)) {
			if (!(gfp & __GFP_NOWARN))
				vmap_alloc_failed(size, vstart, vend);
			va_record_free(va);
			return addr == -ENOMEM ? -ENOMEM : -EBUSY;
		}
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
	busy_insert(va);
	return addr;
}

namespace {

// The busy range holding `addr` (or, with `exact`, starting at it).
vmap_area* busy_lookup(va_tree* t, unsigned long addr, bool exact)
{
	rb_tree_node* n = t->root.node;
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

// Searches the busy trees from the address's node on, cyclically.
vmap_area* busy_search(unsigned long addr, bool exact, bool take)
{
	if (!nr_vmap_nodes)
		return nullptr;
	unsigned int first = static_cast<unsigned int>(addr_to_node(addr) - vmap_nodes);
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vmap_node* vn = &vmap_nodes[(first + i) % nr_vmap_nodes];
		SpinGuard g(vn->busy.lock);
		vmap_area* va = busy_lookup(&vn->busy, addr, exact);
		if (va) {
			if (take)
				tree_erase(va, &vn->busy);
			return va;
		}
	}
	return nullptr;
}

} // namespace

vmap_area* va_busy_find(unsigned long addr) { return busy_search(addr, false, false); }
vmap_area* va_busy_take(unsigned long addr) { return busy_search(addr, true, true); }

void va_free_now(vmap_area* va)
{
	SpinGuard g(free_area_lock);
	free_insert_merge(va);
}

namespace {

void drain_vmap_work_fn(work_item*) { va_purge_lazy(); }
DECLARE_WORK(drain_vmap_work, drain_vmap_work_fn);

} // namespace

void va_free_lazy(vmap_area* va)
{
	if (WARN_ONCE(!RB_EMPTY_NODE(&va->tree_link), "vmalloc: range 0x%lx-0x%lx is still linked\n",
		      va->range_start, va->range_end))
		return;
	long pages = static_cast<long>(va_size(va) / vm_page);
	vmap_node* vn = encoded_node(va);
	if (!vn)
		vn = addr_to_node(va->range_start);
	{
		SpinGuard g(vn->lazy.lock);
		if (!tree_insert(va, &vn->lazy))
			return;
	}
	long now = __atomic_add_fetch(&lazy_pages, pages, __ATOMIC_RELAXED);
	// The drain flushes TLBs and may be long: a worker runs it. A free from
	// inside a purge queues none (that purge is draining; the next free
	// will), so a work queue that runs items at once cannot recurse.
	if (static_cast<unsigned long>(now) > lazy_max_pages() && !__atomic_load_n(&purge_running, __ATOMIC_RELAXED))
		schedule_work(&drain_vmap_work);
}

bool va_purge(unsigned long start, unsigned long end, bool full_decay)
{
	SpinGuard purge(purge_lock);
	__atomic_store_n(&purge_running, true, __ATOMIC_RELAXED);
	bool any = false;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vmap_node* vn = &vmap_nodes[i];
		vn->no_refill = full_decay;
		pools_decay(vn, full_decay);
		if (lazy_take(vn, &start, &end))
			any = true;
	}
	if (any) {
		// One flush for the union, before any purged range can be reused.
		vmap_flush_tlb_range(start, end);
		for (unsigned int i = 0; i < nr_vmap_nodes; i++)
			if (!list_empty(&vmap_nodes[i].purging))
				purge_node(&vmap_nodes[i]);
	}
	__atomic_store_n(&purge_running, false, __ATOMIC_RELAXED);
	return any;
}

bool va_purge_lazy() { return va_purge(~0UL, 0, false); }

unsigned long va_pool_count()
{
	unsigned long n = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		SpinGuard g(vmap_nodes[i].pools_lock);
		for (const va_pool& p : vmap_nodes[i].pool)
			n += p.len;
	}
	return n;
}

void va_pools_shrink()
{
	SpinGuard purge(purge_lock);
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		pools_decay(&vmap_nodes[i], true);
}

namespace {

// The free range with the highest start at or below `addr`. Caller holds
// free_area_lock.
vmap_area* free_floor(unsigned long addr)
{
	rb_tree_node* n = free_tree.node;
	vmap_area* best = nullptr;
	while (n) {
		vmap_area* va = va_of(n);
		if (va->range_start <= addr) {
			best = va;
			n = n->right;
		} else {
			n = n->left;
		}
	}
	return best;
}

vmap_area* free_prev(vmap_area* va)
{
	return va->list_link.prev != &free_list ? list_entry(va->list_link.prev, vmap_area, list_link) : nullptr;
}

// The base at which every span fits in a free range, searching down from
// the top; 0 when none. Caller holds free_area_lock.
unsigned long spans_fit(const unsigned long* offsets, const size_t* sizes, int count, unsigned long align,
			unsigned long vstart, unsigned long vend, unsigned long last_end)
{
	vmap_area* top = free_floor(vend - 1);
	if (!top)
		return 0;
	unsigned long top_end = top->range_end < vend ? top->range_end : vend;
	if (top_end < last_end)
		return 0;
	unsigned long base = (top_end - last_end) & ~(align - 1);
	for (int i = 0; i < count;) {
		unsigned long s = base + offsets[i], e = s + sizes[i];
		if (s < vstart)
			return 0;
		vmap_area* f = free_floor(e - 1);
		if (f && f->range_start <= s && f->range_end >= e) {
			i++;
			continue;
		}
		// Move the base down so that this span ends at the end of the
		// next free range below it, and check every span again.
		if (f && f->range_end >= e)
			f = free_prev(f);
		if (!f || f->range_end < offsets[i] + sizes[i])
			return 0;
		unsigned long nbase = (f->range_end - offsets[i] - sizes[i]) & ~(align - 1);
		if (nbase >= base)
			return 0;
		base = nbase;
		i = 0;
	}
	return base;
}

} // namespace

long va_place_spans(const unsigned long* offsets, const size_t* sizes, int count, unsigned long align,
		    unsigned long vstart, unsigned long vend, vmap_area** vas)
{
	unsigned long last_end = 0;
	for (int i = 0; i < count; i++)
		if (offsets[i] + sizes[i] > last_end)
			last_end = offsets[i] + sizes[i];
	// Each cut may split a range: one spare record per span.
	vmap_area* spares[64];
	int nspares = count < 64 ? count : 64;
	for (int i = 0; i < nspares; i++)
		spares[i] = va_record(GFP_KERNEL | __GFP_NOWARN);
	long result = -EBUSY;
	{
		SpinGuard g(free_area_lock);
		unsigned long base = spans_fit(offsets, sizes, count, align, vstart, vend, last_end);
		if (base) {
			result = static_cast<long>(base);
			for (int i = 0; i < count; i++) {
				unsigned long s = base + offsets[i];
				vmap_area* f = free_floor(s);
				vmap_area** spare = i < nspares ? &spares[i] : &spares[0];
				if (cut_free_range(f, s, sizes[i], spare)) {
					// Out of records midway: give back what was cut.
					for (int j = 0; j < i; j++) {
						vas[j]->range_start = base + offsets[j];
						vas[j]->range_end = vas[j]->range_start + sizes[j];
						free_insert_merge(vas[j]);
						vas[j] = nullptr;
					}
					result = -ENOMEM;
					break;
				}
			}
		}
	}
	for (int i = 0; i < nspares; i++)
		if (spares[i])
			va_record_free(spares[i]);
	if (IS_ERR_VALUE(result))
		return result;
	unsigned long base = static_cast<unsigned long>(result);
	for (int i = 0; i < count; i++) {
		vas[i]->range_start = base + offsets[i];
		vas[i]->range_end = vas[i]->range_start + sizes[i];
		vas[i]->range_flags = 0;
		busy_insert(vas[i]);
	}
	return result;
}

unsigned long va_lazy_pages() { return static_cast<unsigned long>(__atomic_load_n(&lazy_pages, __ATOMIC_RELAXED)); }
// 32 MiB worth of pages per doubling of the online CPUs.
unsigned long lazy_max_pages()
{
	unsigned int cpus = lazy_cpus ? lazy_cpus : num_online_cpus();
	return static_cast<unsigned long>(fls(cpus)) * 8192;
}

void va_setup(unsigned long free_lo, unsigned long free_hi, unsigned long win_lo, unsigned long win_hi,
	      unsigned int nodes, unsigned long zone_size, unsigned int online_cpus)
{
	if (!vmap_area_cache)
		vmap_area_cache = kmem_cache_create("vmap_area", sizeof(vmap_area), 8, SLAB_PANIC, nullptr);
	window_lo = win_lo;
	window_hi = win_hi;
	lazy_cpus = online_cpus;
	vmap_nodes = &single_node;
	nr_vmap_nodes = 1;
	vmap_zone_size = 1;
	if (nodes > 1) {
		auto* arr = static_cast<vmap_node*>(kmalloc_array(nodes, sizeof(vmap_node), GFP_NOWAIT));
		if (arr) {
			vmap_nodes = arr;
			nr_vmap_nodes = nodes;
			vmap_zone_size = zone_size;
		} else {
			pr_err("Failed to allocate an array. Disable a node layer\n");
		}
	}
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		node_init(&vmap_nodes[i]);
	vmap_area* va = va_record(GFP_NOWAIT);
	BUG_ON(!va);
	va->range_start = free_lo;
	va->range_end = free_hi;
	va->range_flags = 0;
	{
		SpinGuard g(free_area_lock);
		free_insert_merge(va);
	}
	areas_ready = true;
}

void va_tree_init(unsigned long lo, unsigned long hi) { va_setup(lo, hi, lo, hi, 1, 1, 1); }

void va_teardown()
{
	auto drop = [](list_links* head) {
		vmap_area* va;
		vmap_area* tmp;
		list_for_each_entry_safe(va, tmp, head, list_link) {
			list_del(&va->list_link);
			va_record_free(va);
		}
	};
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vmap_node* vn = &vmap_nodes[i];
		for (va_pool& p : vn->pool)
			drop(&p.head);
		drop(&vn->busy.list);
		drop(&vn->lazy.list);
	}
	drop(&free_list);
	free_tree.node = nullptr;
	for (auto*& s : spare_range) {
		if (s)
			va_record_free(s);
		s = nullptr;
	}
	if (vmap_nodes != &single_node)
		kfree(vmap_nodes);
	vmap_nodes = nullptr;
	nr_vmap_nodes = 0;
	lazy_pages = 0;
	areas_ready = false;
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
