// Maple tree free-range search and allocation: the lowest or highest empty
// run of a given size inside a window (gap-guided in allocation trees),
// insertion that refuses to overwrite, and range and cyclic allocation.
#include <tarvo/minmax.h>

#include "maple_tree_internal.h"

namespace tarvo {

constexpr gfp_t MT_GFP_NOWAIT = GFP_NOWAIT | __GFP_NOWARN;

// Reserved for the data structures: internal values below 4096.
static bool mt_is_reserved(const void* entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) < 4096;
}

struct mt_search {
	unsigned long min;
	unsigned long max;
	unsigned long size;
	bool reverse;
	unsigned long found; // first index of the range found
};

// A NULL range [first, last] clipped to the window, if `size` fits.
static bool mt_fit(mt_search* s, unsigned long first, unsigned long last)
{
	unsigned long lo = max(first, s->min);
	unsigned long hi = min(last, s->max);
	if (lo > hi || hi - lo < s->size - 1)
		return false;
	s->found = s->reverse ? hi - s->size + 1 : lo;
	return true;
}

static bool mt_search_node(maple_tree* mt, void* enode, unsigned long nmin, unsigned long nmax, mt_search* s)
{
	maple_node* node = mte_to_node(enode);
	maple_type type = mte_node_type(enode);
	unsigned long* pivots = ma_pivots(node, type);
	unsigned long* gaps = ma_gaps(node, type);
	void** slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, nmax);

	for (unsigned int k = 0; k <= end; k++) {
		unsigned int i = s->reverse ? end - k : k;
		unsigned long first = i ? mt_word(&pivots[i - 1]) + 1 : nmin;
		unsigned long last = i < end ? mt_word(&pivots[i]) : nmax;
		if (last < s->min || first > s->max)
			continue;
		void* slot = mt_slot(slots, i);
		if (ma_is_leaf(type)) {
			if (!slot && mt_fit(s, first, last))
				return true;
			continue;
		}
		// Children whose largest gap is too small hold no fit.
		if (gaps && mt_word(&gaps[i]) < s->size)
			continue;
		if (mt_search_node(mt, slot, first, last, s))
			return true;
	}
	return false;
}

static int mas_empty_area_dir(maple_state* mas, unsigned long min, unsigned long max, unsigned long size,
			      bool reverse)
{
	if (min > max || size == 0 || max - min < size - 1)
		return -EINVAL;
	if (mas_is_err(mas))
		return xa_err(mas->node);

	void* root = rcu_dereference(mas->tree->root);
	mas_reset(mas);
	if (!mt_is_root_node(root)) {
		// Index 0 is taken by a single root entry.
		if (root && min == 0) {
			min = 1;
			if (min > max || max - min < size - 1)
				return -EBUSY;
		}
		mas->index = reverse ? max - size + 1 : min;
		mas->last = mas->index + size - 1;
		return 0;
	}

	mt_search s{min, max, size, reverse, 0};
	if (!mt_search_node(mas->tree, mt_root_to_enode(root), 0, MT_MAX, &s))
		return -EBUSY;
	mas->index = s.found;
	mas->last = s.found + size - 1;
	return 0;
}

int mas_empty_area(maple_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
	return mas_empty_area_dir(mas, min, max, size, false);
}

int mas_empty_area_rev(maple_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
	return mas_empty_area_dir(mas, min, max, size, true);
}

void mas_insert_new(maple_state* mas, void* entry)
{
	maple_write_state wr;
	mas_wr_prepare(&wr, mas, entry);
	if (wr.old_entry || mas->write_kind == maple_store::store_spanning) {
		mas_set_err(mas, -EEXIST);
		return;
	}
	// Inside a leaf the whole range must lie in the empty slot found; that
	// holds for a whole-tree store too, which would otherwise wipe what
	// lies beyond the slot.
	if (mas_is(mas, maple_status::active) && mas->last > wr.slot_max) {
		mas_set_err(mas, -EEXIST);
		return;
	}
	if (!(mas->flags & ma_flag::preallocated)) {
		mas_node_count_gfp(mas, mas_wr_node_count(&wr), MT_GFP_NOWAIT);
		if (mas_is_err(mas))
			return;
	}
	mas_wr_commit(&wr);
}

int mtree_insert_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry, gfp_t gfp)
{
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;

	MA_STATE(mas, mt, first, last);
	mt_lock(mt);
	do {
		mas_set_range(&mas, first, last);
		mas_insert_new(&mas, entry);
	} while (mas_alloc_retry(&mas, gfp));
	int ret = mas_is_err(&mas) ? xa_err(mas.node) : 0;
	mas_destroy(&mas);
	mt_unlock(mt);
	return ret;
}

int mtree_insert(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

static int mtree_alloc_dir(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size,
			   unsigned long min, unsigned long max, gfp_t gfp, bool reverse)
{
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;

	MA_STATE(mas, mt, 0, 0);
	int ret;
	mt_lock(mt);
	for (;;) {
		// The lock may have been dropped: search again from scratch.
		mas_reset(&mas);
		ret = mas_empty_area_dir(&mas, min, max, size, reverse);
		if (ret)
			break;
		mas_insert_new(&mas, entry);
		if (!mas_alloc_retry(&mas, gfp))
			break;
	}
	if (!ret) {
		if (mas_is_err(&mas))
			ret = xa_err(mas.node);
		else
			*startp = mas.index;
	}
	mas_destroy(&mas);
	mt_unlock(mt);
	return ret;
}

int mtree_alloc_range(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size, unsigned long min,
		      unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size, unsigned long min,
		       unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, true);
}

int mas_alloc_cyclic(maple_state* mas, unsigned long* startp, void* entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long* next, gfp_t gfp)
{
	maple_tree* mt = mas->tree;
	unsigned long lo = max(range_lo, *next);
	int ret;

	for (;;) {
		mas_reset(mas);
		ret = mas_empty_area(mas, lo, range_hi, 1);
		if (ret < 0 && lo > range_lo) {
			mas_reset(mas);
			ret = mas_empty_area(mas, range_lo, range_hi, 1);
			if (ret == 0)
				ret = 1;
		}
		if (ret < 0)
			return ret;
		mas_insert_new(mas, entry);
		if (!mas_alloc_retry(mas, gfp))
			break;
	}
	if (mas_is_err(mas))
		return xa_err(mas->node);

	if (mt->flags & mt_flag::cyclic_wrapped) {
		if (ret == 0)
			WRITE_ONCE(mt->flags, mt->flags & ~mt_flag::cyclic_wrapped);
		ret = 1;
	}
	*startp = mas->index;
	*next = *startp + 1;
	if (*next == 0)
		WRITE_ONCE(mt->flags, mt->flags | mt_flag::cyclic_wrapped);
	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(maple_tree* mt, unsigned long* startp, void* entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long* next, gfp_t gfp)
{
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	MA_STATE(mas, mt, 0, 0);
	mt_lock(mt);
	int ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mas_destroy(&mas);
	mt_unlock(mt);
	return ret;
}

} // namespace tarvo
