// The maple tree: non-overlapping ranges of 64-bit indices mapped to
// pointer-sized entries, kept in a B-tree of 256-byte nodes whose slots each
// cover a contiguous range.
//
// Readers walk under RCU without locks. Writers hold the tree's lock (or the
// outside lock named by the lock kind). In RCU mode a writer never edits a
// node that a reader may be walking, except single-slot stores published
// with one release store: it builds replacement nodes, publishes them, marks
// the old ones dead (parent link pointing at the node itself) and frees them
// after a grace period. A reader that finds its node dead after reading it
// walks again from the root. Allocation trees keep in every internal node
// the largest empty run below each child.
#pragma once

#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>
#include <tarvo/xarray.h>

namespace tarvo {

// Attribute and state bits of `maple_tree::flags`.
namespace mt_flag {
constexpr u32 gap_tracking = 0x1;
constexpr u32 rcu_mode = 0x2;
constexpr u32 height_mask = 0x7c;
constexpr unsigned int height_shift = 2;
constexpr u32 lock_kind_mask = 0x300;
constexpr u32 lock_external = 0x300;
constexpr u32 cyclic_wrapped = 0x800;
constexpr unsigned int max_height = 31;
} // namespace mt_flag

struct maple_tree {
	spinlock_t lock; // the tree's own lock, unless the lock kind is external
	u32 flags;	 // under the writer's lock; height read untorn by readers
	void* root;	 // NULL, a single entry for index 0, or a root node reference
};

inline void mt_init_flags(maple_tree* mt, u32 flags)
{
	spin_lock_init(&mt->lock);
	mt->flags = flags;
	mt->root = nullptr;
}

inline void mt_init(maple_tree* mt) { mt_init_flags(mt, 0); }
inline bool mt_empty(const maple_tree* mt) { return READ_ONCE(mt->root) == nullptr; }
inline bool mt_in_rcu(const maple_tree* mt) { return READ_ONCE(mt->flags) & mt_flag::rcu_mode; }
inline unsigned int mt_height(const maple_tree* mt)
{
	return (READ_ONCE(mt->flags) & mt_flag::height_mask) >> mt_flag::height_shift;
}

// Node kinds and their capacities.
enum maple_type : u8 {
	node_dense = 0,
	node_leaf = 1,
	node_range = 2,
	node_gap_range = 3,
};

constexpr unsigned char mt_slots[] = {31, 16, 16, 10};
constexpr unsigned char mt_pivots[] = {0, 15, 15, 9};
constexpr unsigned char mt_min_slots[] = {15, 6, 6, 4};
constexpr unsigned int MAPLE_NODE_SLOTS = 31;
constexpr unsigned int MAPLE_RANGE64_SLOTS = 16;
constexpr unsigned int MAPLE_ARANGE64_SLOTS = 10;
// Offset value meaning "no slot".
constexpr unsigned char MAPLE_NODE_NO_SLOT = 31;

// A node: the parent link, then the kind's arrays (see maple_tree_node.cpp).
struct alignas(256) maple_node {
	unsigned long parent;
	unsigned long word[31];
};
static_assert(sizeof(maple_node) == 256);

// The node cache "maple_node", created at start-up.
extern kmem_cache* maple_node_cache;
void maple_tree_cache_init();

enum class maple_status : u32 {
	active = 0,
	start = 1,
	root_entry = 2,
	none = 3,
	paused = 4,
	overflow = 5,
	underflow = 6,
	error = 7,
};

enum class maple_store : u32 {
	store_invalid = 0,
	store_new_root,
	store_in_root,
	store_exact,
	store_spanning,
	store_split,
	store_rebalance,
	store_append,
	store_node,
	store_slot,
};

// Walk-state write-mode bits.
namespace ma_flag {
constexpr u8 bulk = 0x1;
constexpr u8 rebalance_pending = 0x2;
constexpr u8 preallocated = 0x4;
} // namespace ma_flag

// A reserve block: a node from the cache used as a stack page of nodes.
struct maple_alloc_block {
	unsigned long held; // nodes in the whole reserve (head block), blocks included
	u8 used;	    // used entries
	u32 wanted;	    // nodes still wanted (head block)
	void* entries[30];  // held nodes; entry 0 may be the next block
};
static_assert(sizeof(maple_alloc_block) == 256);

struct maple_state {
	maple_tree* tree;
	unsigned long index;
	unsigned long last;
	void* node; // node reference; an error value in status error
	unsigned long min;
	unsigned long max;
	maple_alloc_block* alloc; // or an odd request count (r * 2 + 1)
	maple_status status;
	u8 depth;
	u8 offset;
	u8 flags;
	u8 end;
	maple_store write_kind;
};

inline maple_state ma_state_init(maple_tree* mt, unsigned long first, unsigned long last)
{
	return maple_state{mt, first, last, nullptr, 0, ~0UL, nullptr, maple_status::start,
			   0, 0, 0, 0, maple_store::store_invalid};
}

#define MA_STATE(name, mt, first, end) ::tarvo::maple_state name = ::tarvo::ma_state_init((mt), (first), (end))

inline void mas_reset(maple_state* mas)
{
	mas->status = maple_status::start;
	mas->node = nullptr;
}

inline void mas_set_range(maple_state* mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
	mas_reset(mas);
}

inline void mas_set(maple_state* mas, unsigned long index) { mas_set_range(mas, index, index); }

inline bool mas_is_err(const maple_state* mas) { return mas->status == maple_status::error; }

// ---- Reading (RCU read side or the tree lock) ------------------------------------

void* mas_walk(maple_state* mas);
void* mas_find(maple_state* mas, unsigned long max);
void* mas_find_range(maple_state* mas, unsigned long max);
void* mas_next(maple_state* mas, unsigned long max);
void* mas_next_range(maple_state* mas, unsigned long max);
void* mas_prev(maple_state* mas, unsigned long min);
void* mas_prev_range(maple_state* mas, unsigned long min);
void* mas_find_rev(maple_state* mas, unsigned long min);
void* mas_find_range_rev(maple_state* mas, unsigned long min);
int mas_pause(maple_state* mas);
void* mt_find(maple_tree* mt, unsigned long* index, unsigned long max);
void* mt_find_after(maple_tree* mt, unsigned long* index, unsigned long max);
void* mt_next(maple_tree* mt, unsigned long index, unsigned long max);
void* mt_prev(maple_tree* mt, unsigned long index, unsigned long min);
void* mtree_load(maple_tree* mt, unsigned long index);

// ---- Writing (the tree lock held) --------------------------------------------------

void* mas_store(maple_state* mas, void* entry);
[[nodiscard]] int mas_store_gfp(maple_state* mas, void* entry, gfp_t gfp);
void mas_store_prealloc(maple_state* mas, void* entry);
void* mas_erase(maple_state* mas);

[[nodiscard]] int mas_preallocate(maple_state* mas, void* entry, gfp_t gfp);
[[nodiscard]] int mas_expected_entries(maple_state* mas, unsigned long nr_entries);
void mas_destroy(maple_state* mas);
// Allocation retry after -ENOMEM: true when the caller should repeat.
bool mas_alloc_retry(maple_state* mas, gfp_t gfp);
// Nodes currently held by the state's reserve.
unsigned long mas_allocated(const maple_state* mas);

// ---- Free ranges and allocation --------------------------------------------------

[[nodiscard]] int mas_empty_area(maple_state* mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mas_empty_area_rev(maple_state* mas, unsigned long min, unsigned long max, unsigned long size);
void mas_insert_new(maple_state* mas, void* entry);
[[nodiscard]] int mtree_insert_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry,
				     gfp_t gfp);
[[nodiscard]] int mtree_insert(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp);
[[nodiscard]] int mtree_alloc_range(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size,
				    unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mtree_alloc_rrange(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size,
				     unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mas_alloc_cyclic(maple_state* mas, unsigned long* startp, void* entry, unsigned long range_lo,
				   unsigned long range_hi, unsigned long* next, gfp_t gfp);
[[nodiscard]] int mtree_alloc_cyclic(maple_tree* mt, unsigned long* startp, void* entry, unsigned long range_lo,
				     unsigned long range_hi, unsigned long* next, gfp_t gfp);

// ---- Whole-tree operations ----------------------------------------------------------

[[nodiscard]] int mtree_store_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry,
				    gfp_t gfp);
[[nodiscard]] int mtree_store(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp);
void* mtree_erase(maple_tree* mt, unsigned long index);
void __mt_destroy(maple_tree* mt);
void mtree_destroy(maple_tree* mt);
[[nodiscard]] int __mt_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp);
[[nodiscard]] int mtree_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp);

// Turns RCU mode on or off (tree lock taken).
void mt_set_in_rcu(maple_tree* mt);
void mt_clear_in_rcu(maple_tree* mt);

// ---- Node encoding (for walkers and checkers) ------------------------------------------

inline maple_node* mte_to_node(const void* enode)
{
	return reinterpret_cast<maple_node*>(reinterpret_cast<unsigned long>(enode) & ~0xffUL);
}

inline maple_type mte_node_type(const void* enode)
{
	return static_cast<maple_type>((reinterpret_cast<unsigned long>(enode) >> 3) & 0xf);
}

inline bool ma_is_leaf(maple_type type) { return type < node_range; }

// The root reference carries bit 1 so that it reads as an internal entry.
inline bool mt_is_root_node(const void* root) { return xa_is_node(root); }

inline void* mt_root_to_enode(const void* root)
{
	return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(root) & ~2UL);
}

// Layout after the parent link (in words): leaf and range nodes hold 15
// pivots then 16 slots, metadata in the low bytes of slot 15; gap-range
// nodes hold 9 pivots, 10 slots, 10 gaps, then the metadata bytes; dense
// nodes hold 31 slots. The accessors are inline: every step of a walk uses
// them.
inline unsigned long* ma_pivots(maple_node* node, maple_type type)
{
	return type == node_dense ? nullptr : node->word;
}

inline void** ma_slots(maple_node* node, maple_type type)
{
	switch (type) {
	case node_dense:
		return reinterpret_cast<void**>(&node->word[0]);
	case node_gap_range:
		return reinterpret_cast<void**>(&node->word[9]);
	default:
		return reinterpret_cast<void**>(&node->word[15]);
	}
}

inline unsigned long* ma_gaps(maple_node* node, maple_type type)
{
	return type == node_gap_range ? &node->word[19] : nullptr;
}

inline unsigned long* ma_meta_word(maple_node* node, maple_type type)
{
	return type == node_gap_range ? &node->word[29] : &node->word[30];
}

// Metadata: `end` and `gap` bytes (leaf and range nodes: only while not full).
inline unsigned char ma_meta_end(maple_node* node, maple_type type)
{
	return __atomic_load_n(ma_meta_word(node, type), __ATOMIC_RELAXED) & 0xff;
}

inline unsigned char ma_meta_gap(maple_node* node, maple_type type)
{
	return (__atomic_load_n(ma_meta_word(node, type), __ATOMIC_RELAXED) >> 8) & 0xff;
}

// Index of the last used slot of a node whose range ends at `max`.
inline unsigned char ma_data_end(maple_node* node, maple_type type, unsigned long max)
{
	if (type == node_dense)
		return 0;
	if (type == node_gap_range)
		return ma_meta_end(node, type);
	unsigned long last_pivot = __atomic_load_n(&ma_pivots(node, type)[14], __ATOMIC_RELAXED);
	if (last_pivot == 0)
		return ma_meta_end(node, type);
	if (last_pivot == max)
		return 14;
	return 15;
}

// A dead node's parent link points at itself.
inline bool ma_dead_node(const maple_node* node)
{
	return __atomic_load_n(&node->parent, __ATOMIC_ACQUIRE) == reinterpret_cast<unsigned long>(node);
}

} // namespace tarvo
