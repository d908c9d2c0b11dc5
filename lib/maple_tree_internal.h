// Maple tree internals shared by its files: node encoding and word access,
// the write state, the reserve, walks and subtree destruction.
#pragma once

#include <tarvo/maple_tree.h>

namespace tarvo {

// Every word a reader may see is accessed untorn; slots a reader follows are
// published with release stores and read with acquire loads.
__always_inline unsigned long mt_word(const unsigned long* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
__always_inline void mt_set_word(unsigned long* w, unsigned long v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }
__always_inline void* mt_slot(void* const* slots, unsigned int i) { return __atomic_load_n(&slots[i], __ATOMIC_ACQUIRE); }
__always_inline void mt_set_slot(void** slots, unsigned int i, void* v) { __atomic_store_n(&slots[i], v, __ATOMIC_RELEASE); }

constexpr unsigned long MT_MAX = ~0UL;

inline bool mas_is(const maple_state* mas, maple_status status) { return mas->status == status; }

void* mt_mk_enode(const maple_node* node, maple_type type);
maple_type mt_internal_type(const maple_tree* mt);
bool mt_is_alloc(const maple_tree* mt);
bool mt_external_lock(const maple_tree* mt);
void mt_set_height(maple_tree* mt, unsigned int height);
void mt_lock(maple_tree* mt);
void mt_unlock(maple_tree* mt);

// Parent links.
void ma_set_parent(maple_node* child, const maple_node* parent, unsigned int slot);
void ma_set_root_parent(maple_node* node, const maple_tree* mt);
bool ma_is_root(const maple_node* node);
maple_node* ma_parent(const maple_node* node);
unsigned int ma_parent_slot(const maple_node* node);
void ma_set_dead(maple_node* node);

// Metadata: `end` and `gap` bytes (leaf and range nodes: only while not full).
void ma_set_meta(maple_node* node, maple_type type, unsigned char end, unsigned char gap);

// Largest run of NULL indices in a leaf, or the recorded one of a gap-range node.
unsigned long ma_max_gap(maple_node* node, maple_type type, unsigned long min, unsigned long max);
// Recomputes gaps from `node` (of the given bounds) up to the root.
void mt_propagate_gaps(maple_tree* mt, maple_node* node, maple_type type, unsigned long min, unsigned long max);
// Rescans a gap-range node's gaps and records the largest (ties to the highest offset).
void ma_update_meta_gap(maple_node* node);

// Destroys a detached subtree (RCU mode: marks it dead now, frees after a
// grace period).
void mt_destroy_enode(maple_tree* mt, void* enode);
// Retires one node that a write replaced.
void mas_retire_node(maple_state* mas, maple_node* node);
void ma_free_rcu(maple_node* node);

// The reserve.
void mas_set_err(maple_state* mas, long err);
unsigned long mas_alloc_req(const maple_state* mas);
void mas_set_alloc_req(maple_state* mas, unsigned long count);
void mas_alloc_nodes(maple_state* mas, gfp_t gfp);
void mas_node_count_gfp(maple_state* mas, unsigned long count, gfp_t gfp);
maple_node* mas_pop_node(maple_state* mas);
void mas_push_node(maple_state* mas, maple_node* used);

// Walks.
void* mas_state_walk(maple_state* mas);

// Where a write lands, found by the write walk (on the writer's stack).
struct mt_path_level {
	void* enode;
	unsigned long min;
	unsigned long max;
	unsigned char offset; // slot taken at this level
	unsigned char end;    // data end of the node
};

struct maple_write_state {
	maple_state* state;
	maple_node* node;
	unsigned long slot_min;
	unsigned long slot_max;
	maple_type type;
	unsigned char last_offset;
	unsigned long* pivots;
	void** slots;
	unsigned long last_end;
	void* entry;
	void* old_entry;
	unsigned char new_end;
	bool spans;
	unsigned int depth; // levels in `path`
	mt_path_level path[mt_flag::max_height + 1];
};

// Prepares a write of `entry` over the state's range: reset rules, write
// walk, classification into the state's write_kind.
void mas_wr_prepare(maple_write_state* wr, maple_state* mas, void* entry);
// Worst-case node count of the classified write.
unsigned long mas_wr_node_count(const maple_write_state* wr);
// Commits a prepared write with nodes from the reserve.
void mas_wr_commit(maple_write_state* wr);
// After a bulk load: a last leaf left with fewer than 5 entries takes
// entries from its left neighbour.
void mas_rebalance_short_leaf(maple_state* mas);
// Prepare, reserve without sleeping, commit; the state errs on -ENOMEM.
void mas_wr_store_nowait(maple_write_state* wr, maple_state* mas, void* entry);

} // namespace tarvo
