// The radix tree: insertion, lookup, deletion, tags, chunk iteration, the
// per-CPU preload stock and the free-ID search under the ID allocator.
#include <tarvo/kmem_cache.h>
#include <tarvo/minmax.h>
#include <tarvo/preempt.h>
#include <tarvo/radix-tree.h>
#include <tarvo/smp.h>

#include "xarray_internal.h"

namespace tarvo {

// Each stock is touched only by its own CPU with preemption off (and by
// the teardown of a dead CPU).
radix_tree_preload_stock __percpu* radix_tree_preloads;

// ---- Root and node helpers ----------------------------------------------------

static bool is_idr(const radix_tree_root* root) { return root->flags & ROOT_IS_IDR; }

static gfp_t root_gfp_mask(const radix_tree_root* root) { return root->flags & RADIX_ROOT_GFP_MASK; }

static bool root_tag_get(const radix_tree_root* root, unsigned int tag)
{
	return READ_ONCE(root->flags) & xa_flag::mark(tag);
}

static void root_tag_set(radix_tree_root* root, unsigned int tag)
{
	WRITE_ONCE(root->flags, root->flags | xa_flag::mark(tag));
}

static void root_tag_clear(radix_tree_root* root, unsigned int tag)
{
	WRITE_ONCE(root->flags, root->flags & ~xa_flag::mark(tag));
}

static void root_tag_clear_all(radix_tree_root* root)
{
	WRITE_ONCE(root->flags, root->flags & ~xa_flag::mark_mask);
}

static bool tag_get(const radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	return node_get_mark(node, offset, tag);
}

static void tag_set(radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	__atomic_fetch_or(&node->marks[tag], 1ULL << offset, __ATOMIC_RELAXED);
}

static void tag_clear(radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	__atomic_fetch_and(&node->marks[tag], ~(1ULL << offset), __ATOMIC_RELAXED);
}

static bool any_tag_set(const radix_tree_node* node, unsigned int tag) { return READ_ONCE(node->marks[tag]) != 0; }

static void all_tag_set(radix_tree_node* node, unsigned int tag) { WRITE_ONCE(node->marks[tag], ~0ULL); }

static radix_tree_node* entry_to_node(const void* ptr) { return xa_to_node(ptr); }

static void* node_to_entry(const radix_tree_node* node) { return xa_mk_node(node); }

static unsigned long shift_maxindex(unsigned int shift) { return (static_cast<unsigned long>(RADIX_TREE_MAP_SIZE) << shift) - 1; }

static unsigned long node_maxindex(const radix_tree_node* node) { return shift_maxindex(node->shift); }

static unsigned long next_index(unsigned long index, const radix_tree_node* node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

static unsigned int get_slot_offset(const radix_tree_node* parent, void* const* slot)
{
	return parent ? static_cast<unsigned int>(slot - parent->slots) : 0;
}

static unsigned int radix_tree_descend(const radix_tree_node* parent, void** nodep, unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & XA_CHUNK_MASK;
	*nodep = xa_entry(parent, offset);
	return offset;
}

// Returns the shift above the head's level (0 for a non-node head).
static unsigned int radix_tree_load_root(const radix_tree_root* root, void** nodep, unsigned long* maxindex)
{
	void* node = rcu_dereference(root->head);
	*nodep = node;
	if (radix_tree_is_internal_node(node)) {
		radix_tree_node* n = entry_to_node(node);
		*maxindex = node_maxindex(n);
		return n->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

static unsigned int radix_tree_find_next_bit(const radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	if (offset >= RADIX_TREE_MAP_SIZE)
		return RADIX_TREE_MAP_SIZE;
	u64 bits = READ_ONCE(node->marks[tag]) & (~0ULL << offset);
	return bits ? __builtin_ctzll(bits) : RADIX_TREE_MAP_SIZE;
}

// ---- Node supply --------------------------------------------------------------

static radix_tree_preload_stock* this_cpu_preload() { return this_cpu_ptr(radix_tree_preloads); }

static radix_tree_node* radix_tree_node_alloc(gfp_t gfp, radix_tree_node* parent, radix_tree_root* root,
					      unsigned int shift, unsigned int offset, unsigned int count,
					      unsigned int values)
{
	radix_tree_node* node;

	if (!gfpflags_allow_blocking(gfp)) {
		// Try the cache first so the node is charged normally; the
		// stock is the fallback that preloading guaranteed.
		node = static_cast<radix_tree_node*>(kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp | __GFP_NOWARN));
		if (!node) {
			radix_tree_preload_stock* rtp = this_cpu_preload();
			if (rtp->held_count) {
				node = rtp->stock;
				rtp->stock = node->parent;
				rtp->held_count--;
			}
		}
	} else {
		node = static_cast<radix_tree_node*>(kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp));
	}
	BUG_ON(radix_tree_is_internal_node(node));
	if (node) {
		node->shift = shift;
		node->offset = offset;
		node->count = count;
		node->value_count = values;
		node->parent = parent;
		node->array = root;
	}
	return node;
}

static void radix_tree_node_free(radix_tree_node* node)
{
	WARN_ON_ONCE(node->user_list.next != &node->user_list);
	xa_node_free(node);
}

// Fills this CPU's stock to `nr` nodes. On success preemption stays off
// until radix_tree_preload_end(); on failure it is back on.
static int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
	gfp &= ~__GFP_ACCOUNT;
	preempt_disable();
	radix_tree_preload_stock* rtp = this_cpu_preload();
	while (rtp->held_count < nr) {
		preempt_enable();
		auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp));
		if (!node)
			return -ENOMEM;
		preempt_disable();
		rtp = this_cpu_preload();
		if (rtp->held_count < nr) {
			node->parent = rtp->stock;
			rtp->stock = node;
			rtp->held_count++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
	preempt_disable();
	return 0;
}

void idr_preload(gfp_t gfp)
{
	if (__radix_tree_preload(gfp, IDR_PRELOAD_SIZE))
		preempt_disable();
}

void radix_tree_preload_end() { preempt_enable(); }

int radix_tree_cpu_dead(unsigned int cpu)
{
	radix_tree_preload_stock* rtp = per_cpu_ptr(radix_tree_preloads, cpu);
	while (rtp->held_count) {
		radix_tree_node* node = rtp->stock;
		rtp->stock = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->held_count--;
	}
	return 0;
}

// ---- Growing, creating, shrinking ---------------------------------------------

// Adds levels on top until `index` is covered; returns the shift above the
// new top level, or -ENOMEM.
static int radix_tree_extend(radix_tree_root* root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	unsigned int maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void* entry = rcu_dereference_protected(root->head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		return maxshift + RADIX_TREE_MAP_SHIFT;

	do {
		radix_tree_node* node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}
		BUG_ON(shift > 64);
		if (radix_tree_is_internal_node(entry))
			xa_set_parent(entry_to_node(entry), node, 0);
		else if (xa_is_value(entry))
			node->value_count = 1;
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
	return maxshift + RADIX_TREE_MAP_SHIFT;
}

static int __radix_tree_create(radix_tree_root* root, unsigned long index, radix_tree_node** nodep, void*** slotp)
{
	void** slot = &root->head;
	radix_tree_node* node = nullptr;
	void* child;
	unsigned long maxindex;
	unsigned int offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	unsigned int shift = radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);
		if (error < 0)
			return error;
		shift = error;
		child = rcu_dereference_protected(root->head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			radix_tree_node* n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return -ENOMEM;
			child = node_to_entry(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	*nodep = node;
	*slotp = slot;
	return 0;
}

// Replaces a single-child top node by its child while possible.
static bool radix_tree_shrink(radix_tree_root* root)
{
	bool shrunk = false;

	for (;;) {
		void* entry = rcu_dereference_protected(root->head);
		if (!radix_tree_is_internal_node(entry))
			break;
		radix_tree_node* node = entry_to_node(entry);
		if (node->count != 1)
			break;
		void* child = node->slots[0];
		if (!child)
			break;
		// An ID-allocator root keeps its bottom node: the head alone
		// cannot say whether index 0 is free.
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			xa_set_parent(entry_to_node(child), nullptr, 0);
		rcu_assign_pointer(root->head, child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);
		if (!radix_tree_is_internal_node(child))
			rcu_assign_pointer(node->slots[0], XA_RETRY_ENTRY);
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

// Frees empty nodes from `node` upward, then shrinks the top.
static bool delete_node(radix_tree_root* root, radix_tree_node* node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_protected(root->head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}
		radix_tree_node* parent = node->parent;
		if (parent) {
			RCU_INIT_POINTER<void>(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			if (!is_idr(root))
				root_tag_clear_all(root);
			RCU_INIT_POINTER<void>(root->head, nullptr);
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

void radix_tree_free_nodes(radix_tree_node* top)
{
	unsigned int offset = 0;
	radix_tree_node* child = top;

	for (;;) {
		void* entry = child->slots[offset];
		if (xa_is_node(entry) && child->shift) {
			child = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			radix_tree_node* old = child;
			offset = child->offset + 1;
			child = child->parent;
			radix_tree_node_free(old);
			if (old == top)
				return;
		}
	}
}

// ---- Insert, lookup, replace, delete ------------------------------------------

int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item)
{
	radix_tree_node* node;
	void** slot;

	BUG_ON(radix_tree_is_internal_node(item));
	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = get_slot_offset(node, slot);
		node->count++;
		if (xa_is_value(item))
			node->value_count++;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
	} else {
		BUG_ON(root->flags & xa_flag::mark_mask);
	}
	return 0;
}

void* radix_tree_lookup_at(const radix_tree_root* root, unsigned long index, radix_tree_node** nodep,
			   void*** slotp)
{
	radix_tree_node* parent;
	void** slot;
	void* node;
	unsigned long maxindex;

restart:
	parent = nullptr;
	slot = const_cast<void**>(&root->head);
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		if (node == XA_RETRY_ENTRY)
			goto restart;
		parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void** radix_tree_lookup_slot(const radix_tree_root* root, unsigned long index)
{
	void** slot;
	if (!radix_tree_lookup_at(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void* radix_tree_lookup(const radix_tree_root* root, unsigned long index)
{
	return radix_tree_lookup_at(root, index, nullptr, nullptr);
}

static bool node_tag_get(const radix_tree_root* root, const radix_tree_node* node, unsigned int tag,
			 unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

// How a node's count changes when `item` replaces `old`. In ID-allocator
// roots an allocated slot counts even when it holds NULL.
static int calculate_count(const radix_tree_root* root, const radix_tree_node* node, void** slot, void* item,
			   void* old)
{
	if (is_idr(root)) {
		unsigned int offset = get_slot_offset(node, slot);
		bool free = node_tag_get(root, node, IDR_FREE, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

static void replace_slot(void** slot, void* item, radix_tree_node* node, int count, int values)
{
	if (node && (count || values)) {
		node->count += count;
		node->value_count += values;
	}
	rcu_assign_pointer(*slot, item);
}

void radix_tree_replace_at(radix_tree_root* root, radix_tree_node* node, void** slot, void* item)
{
	void* old = rcu_dereference_protected(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	// Without a node the counts cannot be kept: only the head may change
	// presence that way.
	WARN_ON_ONCE(!node && slot != &root->head && (count || values));
	replace_slot(slot, item, node, count, values);
	if (node)
		delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item)
{
	radix_tree_replace_at(root, nullptr, slot, item);
}

void radix_tree_cursor_replace(radix_tree_root* root, const radix_tree_cursor* iter, void** slot, void* item)
{
	radix_tree_replace_at(root, iter->node, slot, item);
}

static void node_tag_clear(radix_tree_root* root, radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

static void node_tag_set(radix_tree_root* root, radix_tree_node* node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

static bool __radix_tree_delete(radix_tree_root* root, radix_tree_node* node, void** slot)
{
	void* old = rcu_dereference_protected(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = get_slot_offset(node, slot);

	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE, offset);
	else
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);

	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

void* radix_tree_delete_item(radix_tree_root* root, unsigned long index, void* item)
{
	radix_tree_node* node = nullptr;
	void** slot = nullptr;

	void* entry = radix_tree_lookup_at(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
		return nullptr;
	if (item && entry != item)
		return nullptr;
	__radix_tree_delete(root, node, slot);
	return entry;
}

void* radix_tree_delete(radix_tree_root* root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(radix_tree_root* root, radix_tree_cursor* iter, void** slot)
{
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->chunk_end;
}

// ---- Tags ---------------------------------------------------------------------

void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned int tag)
{
	void* node;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		radix_tree_node* parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned int tag)
{
	radix_tree_node* parent = nullptr;
	void* node;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

void radix_tree_cursor_tag_clear(radix_tree_root* root, const radix_tree_cursor* iter, unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter->index & XA_CHUNK_MASK);
}

int radix_tree_tag_get(const radix_tree_root* root, unsigned long index, unsigned int tag)
{
	void* node;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		radix_tree_node* parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == XA_RETRY_ENTRY)
			break;
	}
	return 1;
}

bool radix_tree_tagged(const radix_tree_root* root, unsigned int tag) { return root_tag_get(root, tag); }

// ---- Chunk iteration ----------------------------------------------------------

static void set_iter_tags(radix_tree_cursor* iter, const radix_tree_node* node, unsigned int offset,
			  unsigned int tag)
{
	if (!node) {
		iter->tag_bits = 1;
		return;
	}
	iter->tag_bits = READ_ONCE(node->marks[tag]) >> offset;
}

void** radix_tree_next_chunk(const radix_tree_root* root, radix_tree_cursor* iter, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	bool tagged = flags & RADIX_TREE_ITER_TAGGED;
	radix_tree_node* node;
	void* child;
	unsigned long maxindex;
	unsigned long offset;

	if (tagged && !root_tag_get(root, tag))
		return nullptr;

	unsigned long index = iter->chunk_end;
	// The previous chunk ended at the top of the index space.
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		// Single-entry tree: one chunk for index 0.
		iter->index = index;
		iter->chunk_end = maxindex + 1;
		iter->tag_bits = 1;
		iter->node = nullptr;
		return const_cast<void**>(&root->head);
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if (tagged ? !tag_get(node, tag, offset) : !child) {
			// A hole.
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (tagged) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					if (xa_entry(node, offset))
						break;
				}
			}
			index &= ~node_maxindex(node);
			index += offset << node->shift;
			// Wrapped past the top of the index space.
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = xa_entry(node, offset);
		}

		if (!child)
			goto restart;
		if (child == XA_RETRY_ENTRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->chunk_end = (index | node_maxindex(node)) + 1;
	iter->node = node;
	if (tagged)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

void** radix_tree_iter_resume(void** slot, radix_tree_cursor* iter)
{
	// At the last index there is nothing to resume: leave index non-zero
	// with chunk_end 0 so that next_chunk reports the end instead of
	// starting over from 0.
	if (iter->index + 1 == 0) {
		iter->chunk_end = 0;
	} else {
		iter->index++;
		iter->chunk_end = iter->index;
	}
	iter->tag_bits = 0;
	return nullptr;
}

// Collects up to max_items entries (slots when `slots` is set) in index
// order; an internal entry met in a chunk sends the chunk walk back to it.
static unsigned int gang_lookup(const radix_tree_root* root, void** results, unsigned long first_index,
				unsigned int max_items, unsigned int flags, bool slots)
{
	radix_tree_cursor iter;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	for (void** slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		if (slots) {
			results[ret] = slot;
		} else {
			results[ret] = rcu_dereference(*slot);
			if (!results[ret])
				continue;
			if (radix_tree_is_internal_node(results[ret])) {
				slot = radix_tree_iter_retry(&iter);
				continue;
			}
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root* root, void** results, unsigned long first_index,
				    unsigned int max_items)
{
	return gang_lookup(root, results, first_index, max_items, 0, false);
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, unsigned long first_index,
					unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag, false);
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root* root, void*** results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, reinterpret_cast<void**>(results), first_index, max_items,
			   RADIX_TREE_ITER_TAGGED | tag, true);
}

// ---- Free-ID search -----------------------------------------------------------

void** idr_find_free_slot(radix_tree_root* root, radix_tree_cursor* iter, gfp_t gfp, unsigned long limit)
{
	radix_tree_node* node = nullptr;
	void* child;
	void** slot = &root->head;
	unsigned long maxindex;
	unsigned long start = iter->chunk_end;
	unsigned int shift;
	unsigned int offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!radix_tree_tagged(root, IDR_FREE))
		start = max(start, maxindex + 1);
	if (start > limit)
		return ERR_PTR<void*>(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);
		if (error < 0)
			return ERR_PTR<void*>(error);
		shift = error;
		child = rcu_dereference_protected(root->head);
	}
	// An empty root gets at least one level.
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			radix_tree_node* n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return ERR_PTR<void*>(-ENOMEM);
			all_tag_set(n, IDR_FREE);
			child = node_to_entry(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > limit || start == 0)
				return ERR_PTR<void*>(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = xa_entry(node, offset);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->chunk_end = 1 + min(limit, start | node_maxindex(node));
	else
		iter->chunk_end = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

} // namespace tarvo
