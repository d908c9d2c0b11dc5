// Maple tree reading: the walk from the root, stepping between ranges, and
// the exported finders and iterators.
//
// Positions are kept as indices: a step that finds its node dead walks
// again from the root to the saved index and goes on from there. Stepping
// inside a leaf reads the next or previous slot; crossing into a
// neighbouring leaf walks from the root to the index just past the edge.
#include "maple_tree_internal.h"

namespace tarvo {

// The first offset below `end` whose pivot is at or above `index` (else
// `end`), counted without a data-dependent branch: a walk's index lands
// anywhere in a node, so an exit on the first such pivot mispredicts on
// nearly every level. The count stops at that pivot as the scan would,
// whatever a concurrent writer has left beyond it.
static inline unsigned char ma_pivot_offset(const unsigned long* pivots, unsigned char end, unsigned long index)
{
	if (!end)
		return 0; // also a dense node, which has no pivots
	unsigned int offset = 0;
	unsigned int below = 1;
	// All fifteen words of a range node are readable; those at `end` and
	// past it do not count.
#pragma GCC unroll 15
	for (unsigned int i = 0; i < 15; i++) {
		below &= (mt_word(&pivots[i]) < index) & (i < end);
		offset += below;
	}
	return static_cast<unsigned char>(offset);
}

// Descends from the root node (already in mas->node) to the leaf holding
// `index`. A dead node on the way resets the state to start.
static void* mas_range_walk(maple_state* mas)
{
	void* enode = mas->node;
	unsigned long min = 0, max = MT_MAX;
	unsigned char depth = 1;

	for (;;) {
		maple_node* node = mte_to_node(enode);
		maple_type type = mte_node_type(enode);
		unsigned long* pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, max);
		unsigned char offset = ma_pivot_offset(pivots, end, mas->index);
		unsigned long slot_min = offset ? mt_word(&pivots[offset - 1]) + 1 : min;
		unsigned long slot_max = offset < end ? mt_word(&pivots[offset]) : max;
		void* entry = mt_slot(ma_slots(node, type), offset);
		if (ma_dead_node(node)) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type)) {
			mas->node = enode;
			mas->min = min;
			mas->max = max;
			mas->end = end;
			mas->offset = offset;
			mas->depth = depth;
			mas->index = slot_min;
			mas->last = slot_max;
			return entry;
		}
		min = slot_min;
		max = slot_max;
		enode = entry;
		depth++;
	}
}

void* mas_state_walk(maple_state* mas)
{
	for (;;) {
		mas->min = 0;
		mas->max = MT_MAX;
		void* root = rcu_dereference(mas->tree->root);
		if (mt_is_root_node(root)) {
			void* enode = mt_root_to_enode(root);
			if (ma_dead_node(mte_to_node(enode)))
				continue;
			mas->node = enode;
			mas->offset = 0;
			mas->status = maple_status::active;
			void* entry = mas_range_walk(mas);
			if (mas_is(mas, maple_status::start))
				continue;
			return entry;
		}
		mas->node = nullptr;
		mas->offset = MAPLE_NODE_NO_SLOT;
		if (root) {
			mas->status = maple_status::root_entry;
			return mas->index == 0 ? root : nullptr;
		}
		mas->status = maple_status::none;
		return nullptr;
	}
}

void* mas_walk(maple_state* mas)
{
	mas_reset(mas);
	void* entry = mas_state_walk(mas);
	if (mas_is(mas, maple_status::none)) {
		mas->index = 0;
		mas->last = MT_MAX;
	} else if (mas_is(mas, maple_status::root_entry)) {
		if (!mas->index) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = MT_MAX;
		mas->status = maple_status::none;
		return nullptr;
	}
	return entry;
}

// Walks to `index` again after a dead node, keeping the position.
static void mas_rewalk(maple_state* mas, unsigned long index)
{
	mas->index = mas->last = index;
	mas_reset(mas);
	mas_state_walk(mas);
}

// Steps to the next range up to `max`; `empty`: NULL ranges count.
static void* mas_next_slot(maple_state* mas, unsigned long max, bool empty)
{
	for (;;) {
		if (!mas_is(mas, maple_status::active))
			return nullptr;
		if (mas->last >= max) {
			mas->status = maple_status::overflow;
			return nullptr;
		}
		unsigned long restart = mas->last;
		void* entry;
		if (mas->offset < mas->end) {
			maple_node* node = mte_to_node(mas->node);
			maple_type type = mte_node_type(mas->node);
			unsigned char offset = mas->offset + 1;
			unsigned long last = offset < mas->end ? mt_word(&ma_pivots(node, type)[offset]) : mas->max;
			entry = mt_slot(ma_slots(node, type), offset);
			if (ma_dead_node(node)) {
				mas_rewalk(mas, restart);
				continue;
			}
			mas->offset = offset;
			mas->index = restart + 1;
			mas->last = last;
		} else {
			mas->index = mas->last = mas->max + 1;
			mas_reset(mas);
			entry = mas_state_walk(mas);
			if (!mas_is(mas, maple_status::active))
				return nullptr;
		}
		if (entry || empty)
			return entry;
	}
}

// Steps to the previous range down to `min`.
static void* mas_prev_slot(maple_state* mas, unsigned long min, bool empty)
{
	for (;;) {
		if (!mas_is(mas, maple_status::active))
			return nullptr;
		if (mas->index <= min) {
			mas->status = maple_status::underflow;
			return nullptr;
		}
		unsigned long restart = mas->index;
		void* entry;
		if (mas->offset > 0) {
			maple_node* node = mte_to_node(mas->node);
			maple_type type = mte_node_type(mas->node);
			unsigned char offset = mas->offset - 1;
			unsigned long first = offset ? mt_word(&ma_pivots(node, type)[offset - 1]) + 1 : mas->min;
			entry = mt_slot(ma_slots(node, type), offset);
			if (ma_dead_node(node)) {
				mas_rewalk(mas, restart);
				continue;
			}
			mas->offset = offset;
			mas->last = restart - 1;
			mas->index = first;
		} else {
			mas->index = mas->last = mas->min - 1;
			mas_reset(mas);
			entry = mas_state_walk(mas);
			if (!mas_is(mas, maple_status::active))
				return nullptr;
		}
		if (entry || empty)
			return entry;
	}
}

// ---- Forward finders ---------------------------------------------------------------

using mas_setup_fn = bool (*)(maple_state* mas, unsigned long limit, void** entry);
using mas_step_fn = void* (*)(maple_state* mas, unsigned long limit, bool empty);

// The finders: a setup that may answer at once, else one step.
static void* mas_setup_step(maple_state* mas, unsigned long limit, mas_setup_fn setup, mas_step_fn step, bool empty)
{
	void* entry = nullptr;
	if (setup(mas, limit, &entry))
		return entry;
	return step(mas, limit, empty);
}

// Returns true when the setup already answers (with *entry).
static bool mas_find_setup(maple_state* mas, unsigned long max, void** entry)
{
	switch (mas->status) {
	case maple_status::active:
		return mas->last >= max;
	case maple_status::start:
		break;
	case maple_status::paused:
		if (mas->last >= max)
			return true;
		mas->index = ++mas->last;
		mas->status = maple_status::start;
		break;
	case maple_status::none:
		if (mas->last >= max)
			return true;
		mas->index = mas->last;
		mas->status = maple_status::start;
		break;
	case maple_status::underflow:
		if (mas->index >= max) {
			mas->status = maple_status::overflow;
			return true;
		}
		mas->status = maple_status::active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case maple_status::overflow:
		if (mas->last >= max)
			return true;
		mas->status = maple_status::active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case maple_status::root_entry:
		break;
	case maple_status::error:
		return true;
	}

	if (mas_is(mas, maple_status::start)) {
		if (mas->index > max)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (mas_is(mas, maple_status::root_entry)) {
		mas->status = maple_status::none;
		mas->index = 1;
		mas->last = MT_MAX;
		return true;
	}
	if (mas_is(mas, maple_status::none))
		return true;
	return mas->index == max;
}

void* mas_find(maple_state* mas, unsigned long max)
{
	void* entry = mas_setup_step(mas, max, mas_find_setup, mas_next_slot, false);
	// An overflow at the limit is not remembered.
	if (mas_is(mas, maple_status::overflow))
		mas->status = maple_status::active;
	return entry;
}

void* mas_find_range(maple_state* mas, unsigned long max)
{
	return mas_setup_step(mas, max, mas_find_setup, mas_next_slot, true);
}

static bool mas_next_setup(maple_state* mas, unsigned long max, void** entry)
{
	bool was_none = mas_is(mas, maple_status::none);

	if (mas->last >= max) {
		mas->status = maple_status::overflow;
		return true;
	}
	switch (mas->status) {
	case maple_status::active:
		return false;
	case maple_status::none:
	case maple_status::paused:
	case maple_status::start:
		mas_walk(mas);
		break;
	case maple_status::overflow:
		mas->status = maple_status::active;
		break;
	case maple_status::underflow:
		mas->status = maple_status::active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case maple_status::root_entry:
		break;
	case maple_status::error:
		return true;
	}

	if (mas_is(mas, maple_status::active))
		return false;
	if (mas_is(mas, maple_status::root_entry)) {
		if (was_none && mas->index == 0) {
			mas->index = mas->last = 0;
			*entry = rcu_dereference(mas->tree->root);
			return true;
		}
		mas->index = 1;
		mas->last = MT_MAX;
		mas->status = maple_status::none;
		*entry = nullptr;
		return true;
	}
	return true;
}

void* mas_next(maple_state* mas, unsigned long max)
{
	return mas_setup_step(mas, max, mas_next_setup, mas_next_slot, false);
}

void* mas_next_range(maple_state* mas, unsigned long max)
{
	return mas_setup_step(mas, max, mas_next_setup, mas_next_slot, true);
}

// ---- Backward finders --------------------------------------------------------------

static bool mas_prev_setup(maple_state* mas, unsigned long min, void** entry)
{
	if (mas->index <= min) {
		mas->status = maple_status::underflow;
		return true;
	}
	switch (mas->status) {
	case maple_status::active:
		return false;
	case maple_status::start:
		break;
	case maple_status::none:
	case maple_status::paused:
		mas->status = maple_status::start;
		break;
	case maple_status::underflow:
		mas->status = maple_status::active;
		break;
	case maple_status::overflow:
		mas->status = maple_status::active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case maple_status::root_entry:
		break;
	case maple_status::error:
		return true;
	}

	if (mas_is(mas, maple_status::start))
		mas_walk(mas);

	if (mas_is(mas, maple_status::root_entry)) {
		if (!mas->index) {
			mas->status = maple_status::none;
			return true;
		}
		mas->index = mas->last = 0;
		*entry = rcu_dereference(mas->tree->root);
		return true;
	}
	if (mas_is(mas, maple_status::none)) {
		if (mas->index) {
			// Walked past a single root entry: the previous range is index 0.
			mas->index = mas->last = 0;
			mas->status = maple_status::root_entry;
			*entry = rcu_dereference(mas->tree->root);
		}
		return true;
	}
	return false;
}

void* mas_prev(maple_state* mas, unsigned long min)
{
	return mas_setup_step(mas, min, mas_prev_setup, mas_prev_slot, false);
}

void* mas_prev_range(maple_state* mas, unsigned long min)
{
	return mas_setup_step(mas, min, mas_prev_setup, mas_prev_slot, true);
}

static bool mas_find_rev_setup(maple_state* mas, unsigned long min, void** entry)
{
	switch (mas->status) {
	case maple_status::active:
		return mas->index < min;
	case maple_status::start:
		break;
	case maple_status::paused:
		if (mas->index <= min) {
			mas->status = maple_status::underflow;
			return true;
		}
		mas->last = --mas->index;
		mas->status = maple_status::start;
		break;
	case maple_status::none:
		if (mas->index <= min) {
			mas->status = maple_status::none;
			return true;
		}
		mas->last = mas->index;
		mas->status = maple_status::start;
		break;
	case maple_status::overflow:
		if (mas->index <= min) {
			mas->status = maple_status::underflow;
			return true;
		}
		mas->status = maple_status::active;
		break;
	case maple_status::underflow:
		if (mas->index <= min)
			return true;
		mas->status = maple_status::active;
		break;
	case maple_status::root_entry:
		break;
	case maple_status::error:
		return true;
	}

	if (mas_is(mas, maple_status::start)) {
		if (mas->index < min)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (mas_is(mas, maple_status::root_entry)) {
		mas->status = maple_status::none;
		return true;
	}
	if (mas_is(mas, maple_status::none)) {
		// Nothing at the position: the previous location is index 0.
		mas->last = mas->index = 0;
		mas->status = maple_status::root_entry;
		*entry = rcu_dereference(mas->tree->root);
		return true;
	}
	return mas->index < min;
}

void* mas_find_rev(maple_state* mas, unsigned long min)
{
	return mas_setup_step(mas, min, mas_find_rev_setup, mas_prev_slot, false);
}

void* mas_find_range_rev(maple_state* mas, unsigned long min)
{
	return mas_setup_step(mas, min, mas_find_rev_setup, mas_prev_slot, true);
}

int mas_pause(maple_state* mas)
{
	mas->status = maple_status::paused;
	mas->node = nullptr;
	return 0;
}

// ---- Tree-level readers -------------------------------------------------------------

void* mtree_load(maple_tree* mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	RcuReadGuard rcu;
	void* entry = mas_state_walk(&mas);
	return xa_is_zero(entry) ? nullptr : entry;
}

void* mt_find(maple_tree* mt, unsigned long* index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void* entry;

	if (*index > max)
		return nullptr;
	{
		RcuReadGuard rcu;
		entry = mas_state_walk(&mas);
		if (xa_is_zero(entry))
			entry = nullptr;
		while (!entry && mas_is(&mas, maple_status::active) && mas.last < max) {
			entry = mas_next_slot(&mas, max, false);
			if (xa_is_zero(entry))
				entry = nullptr;
		}
	}
	if (entry)
		*index = mas.last + 1;
	return entry;
}

void* mt_find_after(maple_tree* mt, unsigned long* index, unsigned long max)
{
	// The previous find ended at the top of the index space.
	if (!*index)
		return nullptr;
	return mt_find(mt, index, max);
}

void* mt_next(maple_tree* mt, unsigned long index, unsigned long max)
{
	MA_STATE(mas, mt, index, index);
	RcuReadGuard rcu;
	return mas_next(&mas, max);
}

void* mt_prev(maple_tree* mt, unsigned long index, unsigned long min)
{
	MA_STATE(mas, mt, index, index);
	RcuReadGuard rcu;
	return mas_prev(&mas, min);
}

} // namespace tarvo
