// Maple tree nodes: references, parent links, metadata, gaps, dead nodes,
// the node cache and subtree destruction. The layout by kind is in
// <tarvo/maple_tree.h>.
#include <tarvo/kmem_cache.h>

#include "maple_tree_internal.h"

namespace tarvo {

kmem_cache* maple_node_cache;

void maple_tree_cache_init()
{
	maple_node_cache = kmem_cache_create("maple_node", sizeof(maple_node), sizeof(maple_node), SLAB_PANIC, nullptr);
}

// ---- Metadata -------------------------------------------------------------------

void ma_set_meta(maple_node* node, maple_type type, unsigned char end, unsigned char gap)
{
	mt_set_word(ma_meta_word(node, type), static_cast<unsigned long>(gap) << 8 | end);
}

// ---- References and links ---------------------------------------------------

void* mt_mk_enode(const maple_node* node, maple_type type)
{
	return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(node) | (static_cast<unsigned long>(type) << 3) | 4);
}

bool mt_is_alloc(const maple_tree* mt) { return mt->flags & mt_flag::gap_tracking; }

maple_type mt_internal_type(const maple_tree* mt) { return mt_is_alloc(mt) ? node_gap_range : node_range; }

bool mt_external_lock(const maple_tree* mt) { return (mt->flags & mt_flag::lock_kind_mask) == mt_flag::lock_external; }

void mt_set_height(maple_tree* mt, unsigned int height)
{
	BUG_ON(height > mt_flag::max_height);
	u32 flags = mt->flags & ~mt_flag::height_mask;
	WRITE_ONCE(mt->flags, flags | (height << mt_flag::height_shift));
}

void mt_lock(maple_tree* mt) { spin_lock(&mt->lock); }
void mt_unlock(maple_tree* mt) { spin_unlock(&mt->lock); }

void ma_set_parent(maple_node* child, const maple_node* parent, unsigned int slot)
{
	unsigned long link = reinterpret_cast<unsigned long>(parent) | (static_cast<unsigned long>(slot) << 3) | 6;
	__atomic_store_n(&child->parent, link, __ATOMIC_RELEASE);
}

void ma_set_root_parent(maple_node* node, const maple_tree* mt)
{
	__atomic_store_n(&node->parent, reinterpret_cast<unsigned long>(mt) | 1, __ATOMIC_RELEASE);
}

bool ma_is_root(const maple_node* node) { return mt_word(&node->parent) & 1; }

maple_node* ma_parent(const maple_node* node)
{
	return reinterpret_cast<maple_node*>(mt_word(&node->parent) & ~0xffUL);
}

unsigned int ma_parent_slot(const maple_node* node)
{
	unsigned long link = mt_word(&node->parent);
	if (link & 1)
		return 0;
	if (link & 2)
		return (link & 0xfc) >> 3;
	return (link & 0xfc) >> 2;
}

void ma_set_dead(maple_node* node)
{
	__atomic_store_n(&node->parent, reinterpret_cast<unsigned long>(node), __ATOMIC_RELEASE);
}

// ---- Gaps ------------------------------------------------------------------------

// Indices in [lo, hi], saturating for the whole index space.
static unsigned long range_len(unsigned long lo, unsigned long hi)
{
	unsigned long n = hi - lo;
	return n == MT_MAX ? MT_MAX : n + 1;
}

unsigned long ma_max_gap(maple_node* node, maple_type type, unsigned long min, unsigned long max)
{
	if (type == node_gap_range)
		return mt_word(&ma_gaps(node, type)[ma_meta_gap(node, type)]);
	void** slots = ma_slots(node, type);
	if (type == node_dense) {
		unsigned long best = 0, run = 0;
		for (unsigned int i = 0; i < MAPLE_NODE_SLOTS; i++) {
			run = mt_slot(slots, i) ? 0 : run + 1;
			best = run > best ? run : best;
		}
		return best;
	}
	BUG_ON(type != node_leaf);
	unsigned long* pivots = ma_pivots(node, type);
	unsigned char end = ma_data_end(node, type, max);
	unsigned long best = 0;
	unsigned long start = min;
	for (unsigned int i = 0; i <= end; i++) {
		unsigned long last = i < end ? mt_word(&pivots[i]) : max;
		if (!mt_slot(slots, i)) {
			unsigned long len = range_len(start, last);
			best = len > best ? len : best;
		}
		start = last + 1;
	}
	return best;
}

void ma_update_meta_gap(maple_node* node)
{
	unsigned long* gaps = ma_gaps(node, node_gap_range);
	unsigned char end = ma_meta_end(node, node_gap_range);
	unsigned char at = 0;
	unsigned long best = 0;
	for (unsigned int i = 0; i <= end; i++) {
		unsigned long gap = mt_word(&gaps[i]);
		if (gap >= best) {
			best = gap;
			at = i;
		}
	}
	ma_set_meta(node, node_gap_range, end, at);
}

void mt_propagate_gaps(maple_tree* mt, maple_node* node, maple_type type, unsigned long min, unsigned long max)
{
	if (!mt_is_alloc(mt))
		return;
	while (!ma_is_root(node)) {
		unsigned long gap = ma_max_gap(node, type, min, max);
		maple_node* parent = ma_parent(node);
		unsigned int slot = ma_parent_slot(node);
		unsigned long* gaps = ma_gaps(parent, node_gap_range);
		BUG_ON(!gaps);
		if (mt_word(&gaps[slot]) == gap)
			return;
		mt_set_word(&gaps[slot], gap);
		ma_update_meta_gap(parent);
		// The parent's bounds are not needed for a gap-range node.
		node = parent;
		type = node_gap_range;
	}
}

// ---- Freeing -----------------------------------------------------------------------

static void mt_free_one(maple_node* node) { kmem_cache_free(maple_node_cache, node); }

// The RCU head of a dead node sits after its parent link, so that readers
// still inside keep seeing the dead marker.
static rcu_head* ma_rcu_head(maple_node* node) { return reinterpret_cast<rcu_head*>(&node->word[0]); }

static maple_node* ma_from_rcu_head(rcu_head* head)
{
	return reinterpret_cast<maple_node*>(reinterpret_cast<char*>(head) - offsetof(maple_node, word));
}

static void mt_free_rcu(rcu_head* head) { mt_free_one(ma_from_rcu_head(head)); }

void ma_free_rcu(maple_node* node)
{
	WARN_ON(!ma_dead_node(node));
	call_rcu(ma_rcu_head(node), mt_free_rcu);
}

void mas_retire_node(maple_state* mas, maple_node* node)
{
	ma_set_dead(node);
	if (mt_in_rcu(mas->tree))
		ma_free_rcu(node);
	else
		mas_push_node(mas, node);
}

// Children of an internal node, for the destroy walks: the slots up to the
// first one that holds no node.
static unsigned int mt_child_count(maple_node* node, maple_type type)
{
	void** slots = ma_slots(node, type);
	unsigned int n = 0;
	while (n < mt_slots[type]) {
		unsigned long child = reinterpret_cast<unsigned long>(slots[n]);
		if (child < 256 || !(child & 4))
			break;
		n++;
	}
	return n;
}

// Marks a subtree dead, top first, so that readers inside restart.
static void mt_mark_dead(void* enode)
{
	maple_node* node = mte_to_node(enode);
	maple_type type = mte_node_type(enode);
	ma_set_dead(node);
	if (ma_is_leaf(type))
		return;
	void** slots = ma_slots(node, type);
	unsigned int n = mt_child_count(node, type);
	for (unsigned int i = 0; i < n; i++)
		mt_mark_dead(slots[i]);
}

// Frees a subtree bottom-up. Depth is bounded by the tree height.
static void mt_free_walk(void* enode)
{
	maple_node* node = mte_to_node(enode);
	maple_type type = mte_node_type(enode);
	if (!ma_is_leaf(type)) {
		void** slots = ma_slots(node, type);
		unsigned int n = mt_child_count(node, type);
		for (unsigned int i = 0; i < n; i++)
			mt_free_walk(slots[i]);
	}
	mt_free_one(node);
}

// The dead top node of a removed subtree remembers its kind in the word
// after its RCU head until the grace period ends.
static void mt_free_subtree_rcu(rcu_head* head)
{
	maple_node* node = ma_from_rcu_head(head);
	auto type = static_cast<maple_type>(node->word[2]);
	node->word[0] = 0;
	node->word[1] = 0;
	node->word[2] = 0;
	mt_free_walk(mt_mk_enode(node, type));
}

void mt_destroy_enode(maple_tree* mt, void* enode)
{
	maple_node* node = mte_to_node(enode);
	maple_type type = mte_node_type(enode);
	if (!mt_in_rcu(mt)) {
		mt_free_walk(enode);
		return;
	}
	mt_mark_dead(enode);
	if (ma_is_leaf(type)) {
		ma_free_rcu(node);
		return;
	}
	// The first pivots are free once the node is dead: keep the kind there
	// and the RCU head before it. Slots stay intact for the freeing walk.
	mt_set_word(&node->word[2], type);
	call_rcu(ma_rcu_head(node), mt_free_subtree_rcu);
}

} // namespace tarvo
