// The XArray: walks, stores with node creation and deletion, marks, finders
// and index allocation.
//
// Every slot, head and parent link that a reader may follow is written with a
// release store and read with an acquire load; mark words and flags are read
// with single untorn loads. Writers hold the array lock throughout.
#include <tarvo/cpuhotplug.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/minmax.h>
#include <tarvo/percpu.h>
#include <tarvo/radix-tree.h>
#include <tarvo/xarray.h>

#include "xarray_internal.h"

namespace tarvo {

// ---- Locks ------------------------------------------------------------------

void xa_lock_flavoured(xarray* xa)
{
	// Bottom halves have no switch of their own here yet: the bh flavour is
	// the plain lock.
	if (xa->flags & xa_flag::irq_lock)
		spin_lock_irq(&xa->lock);
	else
		spin_lock(&xa->lock);
}

void xa_unlock_flavoured(xarray* xa)
{
	if (xa->flags & xa_flag::irq_lock)
		spin_unlock_irq(&xa->lock);
	else
		spin_unlock(&xa->lock);
}

XaLockGuard::XaLockGuard(xarray* xa) : xa_(xa) { xa_lock_flavoured(xa_); }
XaLockGuard::~XaLockGuard() { xa_unlock_flavoured(xa_); }

// ---- Flags and marks --------------------------------------------------------

static bool xa_track_free(const xarray* xa) { return xa->flags & xa_flag::free_tracking; }
static bool xa_zero_busy(const xarray* xa) { return xa->flags & xa_flag::index0_busy; }

static void xa_mark_set(xarray* xa, xa_mark_t mark)
{
	if (!(xa->flags & xa_flag::mark(mark)))
		WRITE_ONCE(xa->flags, xa->flags | xa_flag::mark(mark));
}

static void xa_mark_clear(xarray* xa, xa_mark_t mark)
{
	if (xa->flags & xa_flag::mark(mark))
		WRITE_ONCE(xa->flags, xa->flags & ~xa_flag::mark(mark));
}

bool node_get_mark(const xa_node* node, unsigned int offset, xa_mark_t mark)
{
	return (READ_ONCE(node->marks[mark]) >> offset) & 1;
}

// Returns whether the bit was already set.
static bool node_set_mark(xa_node* node, unsigned int offset, xa_mark_t mark)
{
	u64 bit = 1ULL << offset;
	return __atomic_fetch_or(&node->marks[mark], bit, __ATOMIC_RELAXED) & bit;
}

// Returns whether the bit was set.
static bool node_clear_mark(xa_node* node, unsigned int offset, xa_mark_t mark)
{
	u64 bit = 1ULL << offset;
	return __atomic_fetch_and(&node->marks[mark], ~bit, __ATOMIC_RELAXED) & bit;
}

static bool node_any_mark(const xa_node* node, xa_mark_t mark) { return READ_ONCE(node->marks[mark]) != 0; }

static void node_mark_all(xa_node* node, xa_mark_t mark) { WRITE_ONCE(node->marks[mark], ~0ULL); }

// ---- Nodes ------------------------------------------------------------------

kmem_cache* radix_tree_node_cachep;

static void radix_tree_node_ctor(void* object)
{
	auto* node = static_cast<xa_node*>(object);
	__builtin_memset(node, 0, sizeof(*node));
	node->user_list.next = &node->user_list;
	node->user_list.prev = &node->user_list;
}

void radix_tree_cache_init()
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	// The preload stocks cannot be done without either.
	radix_tree_preloads = alloc_percpu(radix_tree_preload_stock);
	BUG_ON(!radix_tree_node_cachep || !radix_tree_preloads);
	// A dead CPU's preloaded nodes go back to the cache.
	BUG_ON(__cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr, radix_tree_cpu_dead) < 0);
}

// Objects go back to the cache in their constructed state: empty slots and
// marks, the user list pointing to itself.
static void radix_tree_node_rcu_free(rcu_head* head)
{
	// The RCU head sits in the node itself.
	auto* node = reinterpret_cast<xa_node*>(reinterpret_cast<char*>(head) - offsetof(xa_node, rcu));
	__builtin_memset(node->slots, 0, sizeof(node->slots));
	__builtin_memset(node->marks, 0, sizeof(node->marks));
	node->user_list.next = &node->user_list;
	node->user_list.prev = &node->user_list;
	kmem_cache_free(radix_tree_node_cachep, node);
}

void xa_node_free(xa_node* node)
{
	WRITE_ONCE(node->array, XA_RCU_FREE);
	call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

void* xa_entry(const xa_node* node, unsigned int offset) { return rcu_dereference(node->slots[offset]); }

xa_node* xa_parent(const xa_node* node) { return __atomic_load_n(&node->parent, __ATOMIC_ACQUIRE); }

void xa_set_parent(xa_node* node, xa_node* parent, unsigned int offset)
{
	WRITE_ONCE(node->offset, offset);
	__atomic_store_n(&node->parent, parent, __ATOMIC_RELEASE);
}

static void* xa_head(const xarray* xa) { return rcu_dereference(xa->head); }

static unsigned int get_offset(unsigned long index, const xa_node* node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

// Last index covered by an entry at the head.
static unsigned long max_index(const void* entry)
{
	if (!xa_is_node(entry))
		return 0;
	return (static_cast<unsigned long>(XA_CHUNK_SIZE) << xa_to_node(entry)->shift) - 1;
}

static void xas_update(const xarray_state* xas, xa_node* node)
{
	if (xas->update_fn)
		xas->update_fn(node);
}

static void* set_bounds(xarray_state* xas)
{
	xas->node = XAS_BOUNDS;
	return nullptr;
}

// NULL, bounds or restart: the walk starts from the head.
static bool xas_top(const xa_node* node) { return reinterpret_cast<unsigned long>(node) <= 3; }

static bool xas_not_node(const xa_node* node) { return (reinterpret_cast<unsigned long>(node) & 3) || !node; }

static bool xas_frozen(const xa_node* node) { return reinterpret_cast<unsigned long>(node) & 2; }

static void xas_move_index(xarray_state* xas, unsigned long offset)
{
	unsigned int shift = xas->node->shift;
	xas->index &= ~XA_CHUNK_MASK << shift;
	xas->index += offset << shift;
}

static void xas_next_offset(xarray_state* xas)
{
	xas->offset++;
	xas_move_index(xas, xas->offset);
}

void xas_destroy(xarray_state* xas)
{
	if (xas->spare_node) {
		kmem_cache_free(radix_tree_node_cachep, xas->spare_node);
		xas->spare_node = nullptr;
	}
}

bool xas_nomem(xarray_state* xas, gfp_t gfp)
{
	if (xas->node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->array->flags & xa_flag::charged)
		gfp |= __GFP_ACCOUNT;
	xas->spare_node = static_cast<xa_node*>(kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
	if (!xas->spare_node)
		return false;
	xas->spare_node->parent = nullptr;
	xas->node = XAS_RESTART;
	return true;
}

// The retry used by the __xa_ operations: may drop the lock to sleep.
bool __xas_nomem(xarray_state* xas, gfp_t gfp)
{
	if (xas->node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (!gfpflags_allow_blocking(gfp))
		return xas_nomem(xas, gfp);
	xa_unlock_flavoured(xas->array);
	bool ok = xas_nomem(xas, gfp);
	xa_lock_flavoured(xas->array);
	return ok;
}

static xa_node* xas_alloc(xarray_state* xas, unsigned int shift)
{
	xa_node* parent = xas->node;
	xa_node* node = xas->spare_node;

	if (xas_invalid(xas))
		return nullptr;
	if (node) {
		xas->spare_node = nullptr;
	} else {
		gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
		if (xas->array->flags & xa_flag::charged)
			gfp |= __GFP_ACCOUNT;
		node = static_cast<xa_node*>(kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}
	if (parent) {
		node->offset = xas->offset;
		parent->count++;
		xas_update(xas, parent);
	}
	node->shift = shift;
	node->count = 0;
	node->value_count = 0;
	node->parent = xas->node;
	node->array = xas->array;
	return node;
}

// ---- Walking ------------------------------------------------------------------

static void* xas_reload(const xarray_state* xas)
{
	if (!xas->node)
		return xa_head(xas->array);
	return xa_entry(xas->node, xas->offset);
}

static void* xas_start(xarray_state* xas)
{
	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;

	void* entry = xa_head(xas->array);
	if (!xa_is_node(entry)) {
		if (xas->index)
			return set_bounds(xas);
	} else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->node = nullptr;
	return entry;
}

static void* xas_descend(xarray_state* xas, xa_node* node)
{
	unsigned int offset = get_offset(xas->index, node);
	xas->node = node;
	xas->offset = offset;
	return xa_entry(node, offset);
}

void* xas_load(xarray_state* xas)
{
	void* entry = xas_start(xas);
	while (xa_is_node(entry)) {
		xa_node* node = xa_to_node(entry);
		if (xas->shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

// ---- Growing and shrinking -----------------------------------------------------

// Adds levels on top until the head covers the state's index. Returns the
// shift of the level below which entries are to be created, or -ENOMEM.
static int xas_expand(xarray_state* xas, void* head)
{
	xarray* xa = xas->array;
	xa_node* node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas->index;

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return shift + XA_CHUNK_SHIFT;
	}
	if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	xas->node = nullptr;

	while (max > max_index(head)) {
		node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->value_count = 1;
		node->slots[0] = head;

		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}

		if (xa_is_node(head))
			xa_set_parent(xa_to_node(head), node, 0);
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}
	xas->node = node;
	return static_cast<int>(shift);
}

// Walks to the state's index creating missing nodes; returns the entry
// found there. `allow_root`: an entry for index 0 may live in the head.
static void* xas_create(xarray_state* xas, bool allow_root)
{
	xarray* xa = xas->array;
	xa_node* node = xas->node;
	void* entry;
	void** slot;
	int shift;

	if (xas_top(node)) {
		entry = rcu_dereference_protected(xa->head);
		xas->node = nullptr;
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		entry = rcu_dereference_protected(xa->head);
		slot = &xa->head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else {
		unsigned int offset = xas->offset;
		shift = node->shift;
		entry = node->slots[offset];
		slot = &node->slots[offset];
	}

	while (shift > xas->shift) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, shift);
			if (!node)
				break;
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->offset];
	}
	return entry;
}

void xas_create_range(xarray_state* xas) { (void)xas_create(xas, true); }

// Replaces the single-child top node by its child while that is possible.
static void xas_shrink(xarray_state* xas)
{
	xarray* xa = xas->array;
	xa_node* node = xas->node;

	for (;;) {
		if (node->count != 1)
			break;
		void* entry = node->slots[0];
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->node = XAS_BOUNDS;

		rcu_assign_pointer(xa->head, entry);
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->value_count = 0;
		if (!xa_is_node(entry))
			rcu_assign_pointer(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		xa_set_parent(node, nullptr, 0);
	}
}

// Frees empty nodes from the state's node upward, then shrinks the top.
static void xas_delete_node(xarray_state* xas)
{
	xa_node* node = xas->node;

	for (;;) {
		if (node->count)
			break;
		xa_node* parent = node->parent;
		xas->node = parent;
		xas->offset = node->offset;

		if (!parent) {
			RCU_INIT_POINTER<void>(xas->array->head, nullptr);
			xa_node_free(node);
			xas->node = XAS_BOUNDS;
			return;
		}
		RCU_INIT_POINTER<void>(parent->slots[xas->offset], nullptr);
		xa_node_free(node);
		parent->count--;
		xas_update(xas, parent);
		node = parent;
	}

	if (!node->parent)
		xas_shrink(xas);
}

// Frees a detached subtree post-order; its plain entries become retry
// entries first so that a reader still inside walks again.
static void xas_free_nodes(xarray_state* xas, xa_node* top)
{
	unsigned int offset = 0;
	xa_node* node = top;

	for (;;) {
		void* entry = node->slots[offset];
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			rcu_assign_pointer(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			xa_node* parent = node->parent;
			offset = node->offset + 1;
			node->count = 0;
			node->value_count = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

static void update_node(xarray_state* xas, xa_node* node, int count, int values)
{
	if (!node || (!count && !values))
		return;
	node->count += count;
	node->value_count += values;
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

void* xas_store(xarray_state* xas, void* entry)
{
	void** slot = &xas->array->head;
	void* first;

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}

	if (xas_invalid(xas))
		return first;
	xa_node* node = xas->node;
	if (first == entry)
		return first;

	if (node)
		slot = &node->slots[xas->offset];
	if (!entry)
		xas_init_marks(xas);

	rcu_assign_pointer(*slot, entry);
	if (xa_is_node(first) && (!node || node->shift))
		xas_free_nodes(xas, xa_to_node(first));
	if (!node)
		return first;

	int count = !first - !entry;
	int values = !xa_is_value(first) - !xa_is_value(entry);
	update_node(xas, node, count, values);
	return first;
}

// ---- Marks --------------------------------------------------------------------

bool xas_get_mark(const xarray_state* xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->node)
		return xa_marked(xas->array, mark);
	return node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const xarray_state* xas, xa_mark_t mark)
{
	xa_node* node = xas->node;
	unsigned int offset = xas->offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_set(xas->array, mark);
}

void xas_clear_mark(const xarray_state* xas, xa_mark_t mark)
{
	xa_node* node = xas->node;
	unsigned int offset = xas->offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_clear(xas->array, mark);
}

void xas_init_marks(const xarray_state* xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (xa_track_free(xas->array) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

// ---- Moving -------------------------------------------------------------------

void xas_pause(xarray_state* xas)
{
	xa_node* node = xas->node;

	if (xas_invalid(xas))
		return;
	xas->node = XAS_RESTART;
	if (node) {
		unsigned long step = 1UL << node->shift;
		xas->index = (xas->index & ~(step - 1)) + step;
	} else {
		xas->index++;
	}
	if (xas->index == 0)
		xas->node = XAS_BOUNDS;
}

// Descends from the state's node to the entry at its index.
static void* xas_descend_to_entry(xarray_state* xas)
{
	for (;;) {
		void* entry = xa_entry(xas->node, xas->offset);
		if (!xa_is_node(entry))
			return entry;
		xas->node = xa_to_node(entry);
		xas->offset = get_offset(xas->index, xas->node);
	}
}

void* __xas_next(xarray_state* xas)
{
	if (!xas_frozen(xas->node))
		xas->index++;
	if (!xas->node)
		return set_bounds(xas);
	if (xas_not_node(xas->node))
		return xas_load(xas);

	if (xas->offset != get_offset(xas->index, xas->node))
		xas->offset++;

	while (xas->offset == XA_CHUNK_SIZE) {
		xas->offset = READ_ONCE(xas->node->offset) + 1;
		xas->node = xa_parent(xas->node);
		if (!xas->node)
			return set_bounds(xas);
	}
	return xas_descend_to_entry(xas);
}

void* __xas_prev(xarray_state* xas)
{
	if (!xas_frozen(xas->node))
		xas->index--;
	if (!xas->node)
		return set_bounds(xas);
	if (xas_not_node(xas->node))
		return xas_load(xas);

	if (xas->offset != get_offset(xas->index, xas->node))
		xas->offset--;

	while (xas->offset == 255) {
		xas->offset = READ_ONCE(xas->node->offset) - 1;
		xas->node = xa_parent(xas->node);
		if (!xas->node)
			return set_bounds(xas);
	}
	return xas_descend_to_entry(xas);
}

// ---- Finding ------------------------------------------------------------------

void* xas_find(xarray_state* xas, unsigned long max)
{
	if (xas_error(xas) || xas->node == XAS_BOUNDS)
		return nullptr;
	if (xas->index > max)
		return set_bounds(xas);

	if (!xas->node) {
		xas->index = 1;
		return set_bounds(xas);
	}
	if (xas->node == XAS_RESTART) {
		void* entry = xas_load(xas);
		if (entry || xas_not_node(xas->node))
			return entry;
	} else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
		xas->offset = ((xas->index - 1) & XA_CHUNK_MASK) + 1;
	}

	xas_next_offset(xas);

	while (xas->node && xas->index <= max) {
		if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
			xas->offset = READ_ONCE(xas->node->offset) + 1;
			xas->node = xa_parent(xas->node);
			continue;
		}
		void* entry = xa_entry(xas->node, xas->offset);
		if (xa_is_node(entry)) {
			xas->node = xa_to_node(entry);
			xas->offset = 0;
			continue;
		}
		if (entry)
			return entry;
		xas_next_offset(xas);
	}

	if (!xas->node)
		xas->node = XAS_BOUNDS;
	return nullptr;
}

static unsigned int xas_find_chunk(const xarray_state* xas, bool advance, xa_mark_t mark)
{
	unsigned int offset = xas->offset + (advance ? 1 : 0);
	if (offset >= XA_CHUNK_SIZE)
		return XA_CHUNK_SIZE;
	u64 data = READ_ONCE(xas->node->marks[mark]) & (~0ULL << offset);
	return data ? __builtin_ctzll(data) : XA_CHUNK_SIZE;
}

void* xas_find_marked(xarray_state* xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;

	if (xas_error(xas))
		return nullptr;
	if (xas->index > max)
		goto past_max;

	if (!xas->node) {
		xas->index = 1;
		goto out;
	} else if (xas_top(xas->node)) {
		advance = false;
		void* entry = xa_head(xas->array);
		xas->node = nullptr;
		if (xas->index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->array, mark))
				return entry;
			xas->index = 1;
			goto out;
		}
		xas->node = xa_to_node(entry);
		xas->offset = xas->index >> xas->node->shift;
	}

	while (xas->index <= max) {
		if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
			xas->offset = READ_ONCE(xas->node->offset) + 1;
			xas->node = xa_parent(xas->node);
			if (!xas->node)
				break;
			advance = false;
			continue;
		}

		unsigned int offset = xas_find_chunk(xas, advance, mark);
		if (offset > xas->offset) {
			advance = false;
			xas_move_index(xas, offset);
			// Wrapping past the top of the index space is past max too.
			if ((xas->index - 1) >= max)
				goto past_max;
			xas->offset = offset;
			if (offset == XA_CHUNK_SIZE)
				continue;
		}

		void* entry = xa_entry(xas->node, xas->offset);
		if (!entry && !(xa_track_free(xas->array) && mark == XA_FREE_MARK)) {
			// The mark went away under us: look further on.
			advance = true;
			continue;
		}
		if (!xa_is_node(entry))
			return entry;
		xas->node = xa_to_node(entry);
		xas->offset = get_offset(xas->index, xas->node);
	}

out:
	if (xas->index > max)
		goto past_max;
	return set_bounds(xas);
past_max:
	xas->node = XAS_RESTART;
	return nullptr;
}

void* xas_find_conflict(xarray_state* xas)
{
	if (xas_error(xas) || !xas_top(xas->node))
		return nullptr;
	void* entry = xas_load(xas);
	return xa_is_node(entry) ? nullptr : entry;
}

// ---- Array operations ---------------------------------------------------------

static void* xa_zero_to_null(void* entry) { return xa_is_zero(entry) ? nullptr : entry; }

static void* xas_result(const xarray_state* xas, void* curr)
{
	if (xas_error(xas))
		return xas->node;
	return curr;
}

void* xa_load(xarray* xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void* entry;
	RcuReadGuard rcu;
	do {
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	return entry;
}

void* __xa_erase(xarray* xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void* xa_erase(xarray* xa, unsigned long index)
{
	XaLockGuard lock(xa);
	return __xa_erase(xa, index);
}

void* __xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void* curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void* xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
	XaLockGuard lock(xa);
	return __xa_store(xa, index, entry, gfp);
}

void* __xa_cmpxchg(xarray* xa, unsigned long index, void* old, void* entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void* curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		void* curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		xas.index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		if (xas.node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = static_cast<u32>(xas.index);
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp)
{
	u32 min = limit.min;

	limit.min = max(min, *next);
	int ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->flags & xa_flag::cyclic_wrapped) && ret == 0) {
		WRITE_ONCE(xa->flags, xa->flags & ~xa_flag::cyclic_wrapped);
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			WRITE_ONCE(xa->flags, xa->flags | xa_flag::cyclic_wrapped);
	}
	return ret;
}

static void* xas_find_filtered(xarray_state* xas, unsigned long max, xa_mark_t filter)
{
	if (filter < XA_PRESENT)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}

void* xa_find(xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void* entry;
	{
		RcuReadGuard rcu;
		do {
			entry = xas_find_filtered(&xas, max, filter);
		} while (xas_retry(&xas, entry));
	}
	if (entry)
		*indexp = xas.index;
	return entry;
}

void* xa_find_after(xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp + 1);
	void* entry;

	if (xas.index == 0)
		return nullptr;
	{
		RcuReadGuard rcu;
		for (;;) {
			entry = xas_find_filtered(&xas, max, filter);
			if (xas_invalid(&xas))
				break;
			if (!xas_retry(&xas, entry))
				break;
		}
	}
	if (entry)
		*indexp = xas.index;
	return entry;
}

unsigned int xa_extract(xarray* xa, void** dst, unsigned long start, unsigned long max, unsigned int n,
			xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int i = 0;

	if (!n)
		return 0;
	RcuReadGuard rcu;
	for (void* entry = xas_find_filtered(&xas, max, filter); entry;
	     entry = xas_find_filtered(&xas, max, filter)) {
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	return i;
}

bool xa_get_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	RcuReadGuard rcu;
	void* entry = xas_start(&xas);
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry))
			return true;
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	return false;
}

void __xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void* entry = xas_load(&xas);
	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void* entry = xas_load(&xas);
	if (entry)
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
	XaLockGuard lock(xa);
	__xa_set_mark(xa, index, mark);
}

void xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
	XaLockGuard lock(xa);
	__xa_clear_mark(xa, index, mark);
}

void xa_destroy(xarray* xa)
{
	XA_STATE(xas, xa, 0);
	SpinIrqSaveGuard lock(xa->lock);

	xas.node = nullptr;
	void* entry = rcu_dereference_protected(xa->head);
	RCU_INIT_POINTER<void>(xa->head, nullptr);
	xas_init_marks(&xas);
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
}

void xa_delete_node(xa_node* node, xa_update_node_t update)
{
	xarray_state xas = xas_init_state(node->array, 0);
	xas.index = static_cast<unsigned long>(node->offset) << (node->shift + XA_CHUNK_SHIFT);
	xas.shift = node->shift + XA_CHUNK_SHIFT;
	xas.offset = node->offset;
	xas.node = node->parent;
	xas.update_fn = update;
	xas_store(&xas, nullptr);
}

} // namespace tarvo
