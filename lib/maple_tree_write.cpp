// Maple tree writing: the write walk, store classification, the in-place
// store kinds, node rewrites, and the rebuild that splits, merges and
// replaces nodes up the tree for splits, rebalancing and spanning stores.
//
// The rebuild works level by level on a work list: the entries of the old
// node(s) at that level with the change applied (at the leaf: the entries
// before `index`, the new entry, the entries after `last`; above: the old
// entries left of the replaced nodes, the new nodes, the old entries right
// of them). It distributes the list into one to three new nodes and climbs
// until one new node replaces exactly one old node, or the root is reached.
// At most three nodes per level plus a new root are taken, the worst case
// the reserve is sized for.
#include <tarvo/kmem_cache.h>
#include <tarvo/minmax.h>

#include "maple_tree_internal.h"

namespace tarvo {

constexpr gfp_t MT_GFP_NOWAIT = GFP_NOWAIT | __GFP_NOWARN;

// ---- Work list -----------------------------------------------------------------

constexpr unsigned int MT_WORK_MAX = 48;

struct mt_work {
	unsigned long pivot[MT_WORK_MAX]; // last index of each entry
	void* slot[MT_WORK_MAX];
	unsigned long gap[MT_WORK_MAX]; // internal entries of allocation trees
	unsigned int n;
	unsigned long min;
	unsigned long max;
};

// Appends an entry; two NULL ranges in a row become one.
static void mt_work_push(mt_work* w, unsigned long pivot, void* slot, unsigned long gap)
{
	if (!slot && w->n && !w->slot[w->n - 1]) {
		w->pivot[w->n - 1] = pivot;
		return;
	}
	if (w->n >= MT_WORK_MAX) {
		WARN_ONCE(true, "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
			  sizeof(void*) * (w->n + 1), "work->slot", sizeof(w->slot));
		return;
	}
	w->pivot[w->n] = pivot;
	w->slot[w->n] = slot;
	w->gap[w->n] = gap;
	w->n++;
}

// Makes room for `count` entries at the front.
static bool mt_work_shift(mt_work* w, unsigned int count)
{
	if (w->n + count > MT_WORK_MAX) {
		WARN_ONCE(true, "memmove: detected field-spanning write (size %zu) of single %s (size %zu)\n",
			  sizeof(void*) * (w->n + count), "work->pivot", sizeof(w->pivot));
		return false;
	}
	for (unsigned int i = w->n; i-- > 0;) {
		w->pivot[i + count] = w->pivot[i];
		w->slot[i + count] = w->slot[i];
		w->gap[i + count] = w->gap[i];
	}
	w->n += count;
	return true;
}

struct mt_node_view {
	maple_node* node;
	maple_type type;
	unsigned long min;
	unsigned long max;
	unsigned char end;
	unsigned long* pivots;
	void** slots;
	unsigned long* gaps;
};

static mt_node_view mt_view(void* enode, unsigned long min, unsigned long max)
{
	mt_node_view v;
	v.node = mte_to_node(enode);
	v.type = mte_node_type(enode);
	v.min = min;
	v.max = max;
	v.end = ma_data_end(v.node, v.type, max);
	v.pivots = ma_pivots(v.node, v.type);
	v.slots = ma_slots(v.node, v.type);
	v.gaps = ma_gaps(v.node, v.type);
	return v;
}

static unsigned long mt_view_last(const mt_node_view& v, unsigned int i)
{
	return i < v.end ? mt_word(&v.pivots[i]) : v.max;
}

static unsigned long mt_view_first(const mt_node_view& v, unsigned int i)
{
	return i ? mt_word(&v.pivots[i - 1]) + 1 : v.min;
}

static unsigned long mt_view_gap(const mt_node_view& v, unsigned int i) { return v.gaps ? mt_word(&v.gaps[i]) : 0; }

// Appends the node's entries [from, to].
static void mt_work_copy(mt_work* w, const mt_node_view& v, unsigned int from, unsigned int to)
{
	for (unsigned int i = from; i <= to && i <= v.end; i++)
		mt_work_push(w, mt_view_last(v, i), mt_slot(v.slots, i), mt_view_gap(v, i));
}

// ---- Paths ---------------------------------------------------------------------

static unsigned char mt_find_offset(const mt_node_view& v, unsigned long index)
{
	unsigned char offset = 0;
	while (offset < v.end && mt_word(&v.pivots[offset]) < index)
		offset++;
	return offset;
}

// Records the nodes from the root to the leaf holding `index`; returns the
// level count (0 when the tree has no node).
static unsigned int mt_walk_path(maple_tree* mt, unsigned long index, mt_path_level* path)
{
	void* root = rcu_dereference_protected(mt->root);
	if (!mt_is_root_node(root))
		return 0;
	void* enode = mt_root_to_enode(root);
	unsigned long min = 0, max = MT_MAX;
	unsigned int depth = 0;
	for (;;) {
		mt_node_view v = mt_view(enode, min, max);
		unsigned char offset = mt_find_offset(v, index);
		path[depth] = mt_path_level{enode, min, max, offset, v.end};
		depth++;
		if (ma_is_leaf(v.type))
			return depth;
		min = mt_view_first(v, offset);
		max = mt_view_last(v, offset);
		enode = mt_slot(v.slots, offset);
	}
}

// ---- Building nodes --------------------------------------------------------------

static maple_node* mas_take_node(maple_state* mas)
{
	maple_node* node = mas_pop_node(mas);
	// Stores take only what the classification reserved.
	BUG_ON(!node);
	return node;
}

// Fills `node` of `type` from work entries [a, b) covering up to `max`.
static void mt_fill_node(maple_node* node, maple_type type, const mt_work* w, unsigned int a, unsigned int b,
			 unsigned long max)
{
	unsigned long* pivots = ma_pivots(node, type);
	void** slots = ma_slots(node, type);
	unsigned long* gaps = ma_gaps(node, type);
	unsigned int end = b - a - 1;

	for (unsigned int i = 0; i <= end; i++) {
		mt_set_slot(slots, i, w->slot[a + i]);
		if (i < mt_pivots[type])
			mt_set_word(&pivots[i], i < end ? w->pivot[a + i] : max);
		if (gaps)
			mt_set_word(&gaps[i], w->gap[a + i]);
	}
	if (type == node_gap_range) {
		ma_set_meta(node, type, end, 0);
		ma_update_meta_gap(node);
	} else if (end < mt_slots[type] - 1u) {
		ma_set_meta(node, type, end, 0);
	}
	if (!ma_is_leaf(type))
		for (unsigned int i = 0; i <= end; i++)
			ma_set_parent(mte_to_node(w->slot[a + i]), node, i);
}

// A split point that does not end a leaf on a NULL entry: `last` is the
// last entry of the left part.
static bool mt_split_ok(const mt_work* w, maple_type type, unsigned int first, unsigned int last,
			unsigned int limit)
{
	unsigned int slots = mt_slots[type];
	return last >= first && last - first + 1 <= slots && last < limit && (!ma_is_leaf(type) || w->slot[last]);
}

static unsigned int mt_adjust_split(const mt_work* w, maple_type type, unsigned int first, unsigned int split,
				    unsigned int limit)
{
	if (mt_split_ok(w, type, first, split, limit))
		return split;
	if (mt_split_ok(w, type, first, split + 1, limit))
		return split + 1;
	return split - 1;
}

// Splits the work list into parts; returns their count and fills the
// exclusive end of each.
static unsigned int mt_work_split(maple_state* mas, const mt_work* w, maple_type type, unsigned int bounds[3])
{
	unsigned int n = w->n;
	unsigned int s = mt_slots[type];
	unsigned int end = n - 1;

	if (n <= s) {
		bounds[0] = n;
		return 1;
	}
	if ((mas->flags & ma_flag::bulk) && ma_is_leaf(type)) {
		// Sequential loading: pack the left node full.
		unsigned int split = end - mt_min_slots[type];
		if (!w->slot[split])
			split--;
		if (split + 1 <= s && n - split - 1 <= s) {
			mas->flags |= ma_flag::rebalance_pending;
			bounds[0] = split + 1;
			bounds[1] = n;
			return 2;
		}
	}
	if (n <= 2 * s) {
		unsigned int split = mt_adjust_split(w, type, 0, end / 2, end);
		if (split + 1 <= s && n - split - 1 <= s && n - split - 1 > 0) {
			bounds[0] = split + 1;
			bounds[1] = n;
			return 2;
		}
	}
	unsigned int split = mt_adjust_split(w, type, 0, end / 3, end);
	unsigned int mid = mt_adjust_split(w, type, split + 1, split + 1 + (end - split) / 2, end);
	BUG_ON(n - mid - 1 > s || mid - split > s);
	bounds[0] = split + 1;
	bounds[1] = mid + 1;
	bounds[2] = n;
	return 3;
}

// The largest gap below a new child, kept only in allocation trees.
static unsigned long mt_child_gap(const maple_tree* mt, maple_node* node, maple_type type, unsigned long min,
				  unsigned long max)
{
	return mt_is_alloc(mt) ? ma_max_gap(node, type, min, max) : 0;
}

// ---- Retiring old nodes after publication ----------------------------------------------

struct mt_retire_list {
	maple_node* nodes[3 * (mt_flag::max_height + 1)];
	unsigned int n;
};

static void mt_retire_later(mt_retire_list* list, maple_node* node)
{
	for (unsigned int i = 0; i < list->n; i++)
		if (list->nodes[i] == node)
			return;
	BUG_ON(list->n >= ARRAY_SIZE(list->nodes));
	list->nodes[list->n++] = node;
}

// Whole subtrees inside the stored range: children [from, to] of an old
// node. They go after the new nodes are published, so that readers never
// meet them dead while the old tree is still the visible one.
struct mt_doomed_list {
	struct {
		void* parent;
		unsigned long min;
		unsigned long max;
		unsigned char from;
		unsigned char to;
	} runs[2 * (mt_flag::max_height + 1)];
	unsigned int n;
};

static void mt_doom_children(mt_doomed_list* list, const mt_path_level* p, unsigned int from, unsigned int to)
{
	if (from > to)
		return;
	BUG_ON(list->n >= ARRAY_SIZE(list->runs));
	list->runs[list->n++] = {p->enode, p->min, p->max, static_cast<unsigned char>(from), static_cast<unsigned char>(to)};
}

static void mt_destroy_doomed(maple_state* mas, const mt_doomed_list* list)
{
	for (unsigned int r = 0; r < list->n; r++) {
		mt_node_view v = mt_view(list->runs[r].parent, list->runs[r].min, list->runs[r].max);
		for (unsigned int i = list->runs[r].from; i <= list->runs[r].to && i <= v.end; i++)
			mt_destroy_enode(mas->tree, mt_slot(v.slots, i));
	}
}

static void mt_publish_root(maple_state* mas, maple_node* node, maple_type type, unsigned int height)
{
	ma_set_root_parent(node, mas->tree);
	mt_set_height(mas->tree, height);
	rcu_assign_pointer(mas->tree->root, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(mt_mk_enode(node, type)) | 2));
}

// The right (or left) neighbour of the replaced nodes under their parent,
// if there is one.
static bool mt_neighbour(const mt_path_level* lp, const mt_path_level* rp, bool left, mt_node_view* sib)
{
	const mt_path_level* p = left ? lp : rp;
	mt_node_view parent = mt_view(p->enode, p->min, p->max);
	if (left ? p->offset == 0 : p->offset >= parent.end)
		return false;
	unsigned int at = left ? p->offset - 1 : p->offset + 1;
	*sib = mt_view(mt_slot(parent.slots, at), mt_view_first(parent, at), mt_view_last(parent, at));
	return true;
}

// Takes a neighbour's entries into the work list. The parent level's
// offset moves over it so the climb treats it as replaced.
static bool mt_pull(mt_work* w, mt_path_level* lp, mt_path_level* rp, bool left, const mt_node_view& sib,
		    mt_retire_list* retire)
{
	if (!left) {
		mt_work_copy(w, sib, 0, sib.end);
		w->max = sib.max;
		rp->offset++;
		mt_retire_later(retire, sib.node);
		return true;
	}
	mt_work prefix;
	prefix.n = 0;
	mt_work_copy(&prefix, sib, 0, sib.end);
	// Keep NULL ranges apart across the join.
	bool merge = !prefix.slot[prefix.n - 1] && w->n && !w->slot[0];
	unsigned int count = prefix.n - (merge ? 1 : 0);
	if (!mt_work_shift(w, count))
		return false;
	for (unsigned int i = 0; i < count; i++) {
		w->pivot[i] = prefix.pivot[i];
		w->slot[i] = prefix.slot[i];
		w->gap[i] = prefix.gap[i];
	}
	w->min = sib.min;
	lp->offset--;
	mt_retire_later(retire, sib.node);
	return true;
}

// A short work list takes in a whole neighbour (right first unless told).
static bool mt_pull_neighbour(mt_work* w, mt_path_level* lp, mt_path_level* rp, bool prefer_left,
			      mt_retire_list* retire)
{
	mt_node_view sib;
	if (!prefer_left && mt_neighbour(lp, rp, false, &sib))
		return mt_pull(w, lp, rp, false, sib, retire);
	if (mt_neighbour(lp, rp, true, &sib))
		return mt_pull(w, lp, rp, true, sib, retire);
	if (prefer_left && mt_neighbour(lp, rp, false, &sib))
		return mt_pull(w, lp, rp, false, sib, retire);
	return false;
}

// An overfull work list first tries to share with a neighbour that has
// room, so the parent does not grow. Returns the entry count of the new
// left node, or 0 when no neighbour can take the excess.
static unsigned int mt_push_neighbour(mt_work* w, maple_type type, mt_path_level* lp, mt_path_level* rp,
				      mt_retire_list* retire)
{
	unsigned int s = mt_slots[type];
	unsigned int limit = 2 * s - 2 - (ma_is_leaf(type) ? 1 : 0) - (w->max == MT_MAX ? 1 : 0);
	mt_node_view sib;
	for (int side = 0; side < 2; side++) {
		bool left = side == 0;
		if (!mt_neighbour(lp, rp, left, &sib) || (w->n - 1) + sib.end >= limit)
			continue;
		if (!mt_pull(w, lp, rp, left, sib, retire))
			return 0;
		unsigned int first = left ? s - 1 : w->n - (s - 1);
		// Never end the left node on a NULL entry.
		if (ma_is_leaf(type) && !w->slot[first - 1])
			first += (first < s && w->n - first - 1 > 0) ? 1 : -1;
		return first;
	}
	return 0;
}

// Rebuilds from the leaf level (work `w` covers the leaves of `lpath` and
// `rpath`) up to where the change is absorbed.
static void mas_wr_rebuild(maple_state* mas, mt_work* w, mt_path_level* lpath, mt_path_level* rpath,
			   unsigned int depth, bool prefer_left)
{
	maple_tree* mt = mas->tree;
	mt_retire_list retire;
	retire.n = 0;
	mt_doomed_list doomed;
	doomed.n = 0;
	maple_type type = node_leaf;
	maple_type itype = mt_internal_type(mt);
	unsigned int level = depth - 1;
	maple_node* top = nullptr;
	maple_type top_type = type;
	unsigned long top_min = 0, top_max = 0;

	for (;;) {
		mt_retire_later(&retire, mte_to_node(lpath[level].enode));
		mt_retire_later(&retire, mte_to_node(rpath[level].enode));

		bool pulled = false;
		unsigned int bounds[3];
		unsigned int k = 0;
		if (level > 0 && w->n - 1 < mt_min_slots[type] && !(mas->flags & ma_flag::bulk)) {
			pulled = mt_pull_neighbour(w, &lpath[level - 1], &rpath[level - 1], prefer_left, &retire);
		} else if (level > 0 && w->n > mt_slots[type]) {
			unsigned int left = mt_push_neighbour(w, type, &lpath[level - 1], &rpath[level - 1], &retire);
			if (left) {
				pulled = true;
				bounds[0] = left;
				bounds[1] = w->n;
				k = 2;
			}
		}
		if (!k)
			k = mt_work_split(mas, w, type, bounds);
		maple_node* fresh[3];
		unsigned long fmin[3], fmax[3];
		unsigned int a = 0;
		for (unsigned int j = 0; j < k; j++) {
			fresh[j] = mas_take_node(mas);
			fmin[j] = j ? fmax[j - 1] + 1 : w->min;
			fmax[j] = j + 1 < k ? w->pivot[bounds[j] - 1] : w->max;
			mt_fill_node(fresh[j], type, w, a, bounds[j], fmax[j]);
			a = bounds[j];
		}

		if (level == 0) {
			unsigned int height = depth;
			maple_node* root = fresh[0];
			maple_type root_type = type;
			if (k > 1) {
				mt_work up;
				up.n = 0;
				for (unsigned int j = 0; j < k; j++)
					mt_work_push(&up, fmax[j], mt_mk_enode(fresh[j], type),
						     mt_child_gap(mt, fresh[j], type, fmin[j], fmax[j]));
				root = mas_take_node(mas);
				root_type = itype;
				mt_fill_node(root, itype, &up, 0, k, MT_MAX);
				height++;
			}
			// A root with a single child gives way to it.
			while (!ma_is_leaf(root_type) && ma_data_end(root, root_type, MT_MAX) == 0) {
				void* child = mt_slot(ma_slots(root, root_type), 0);
				mas_push_node(mas, root);
				root = mte_to_node(child);
				root_type = mte_node_type(child);
				height--;
			}
			mt_publish_root(mas, root, root_type, height);
			break;
		}

		mt_path_level* pl = &lpath[level - 1];
		mt_path_level* pr = &rpath[level - 1];
		if (lpath[level].enode == rpath[level].enode && k == 1 && !pulled) {
			// Same range as the node it replaces: swap the parent's slot.
			maple_node* parent = mte_to_node(pl->enode);
			ma_set_parent(fresh[0], parent, pl->offset);
			mt_set_slot(ma_slots(parent, mte_node_type(pl->enode)), pl->offset, mt_mk_enode(fresh[0], type));
			top = fresh[0];
			top_type = type;
			top_min = fmin[0];
			top_max = fmax[0];
			break;
		}

		// Climb: the parents' entries around the replaced nodes plus the new ones.
		mt_node_view lv = mt_view(pl->enode, pl->min, pl->max);
		mt_node_view rv = mt_view(pr->enode, pr->min, pr->max);
		unsigned char lo = pl->offset, ro = pr->offset;
		// Offsets of the replaced nodes before any neighbour was pulled.
		unsigned char lrep = lpath[level].enode == mt_slot(lv.slots, lo) ? lo : lo + 1;
		unsigned char rrep = rpath[level].enode == mt_slot(rv.slots, ro) ? ro : ro - 1;
		mt_work up;
		up.n = 0;
		up.min = lv.min;
		up.max = rv.max;
		if (lo > 0)
			mt_work_copy(&up, lv, 0, lo - 1);
		for (unsigned int j = 0; j < k; j++)
			mt_work_push(&up, fmax[j], mt_mk_enode(fresh[j], type),
				     mt_child_gap(mt, fresh[j], type, fmin[j], fmax[j]));
		mt_work_copy(&up, rv, ro + 1, rv.end);
		if (pl->enode == pr->enode) {
			if (rrep > lrep + 1)
				mt_doom_children(&doomed, pl, lrep + 1, rrep - 1);
		} else {
			mt_doom_children(&doomed, pl, lrep + 1, lv.end);
			if (rrep > 0)
				mt_doom_children(&doomed, pr, 0, rrep - 1);
		}
		*w = up;
		type = itype;
		level--;
	}

	// The old parents still hold the doomed children: destroy those first.
	mt_destroy_doomed(mas, &doomed);
	for (unsigned int i = 0; i < retire.n; i++)
		mas_retire_node(mas, retire.nodes[i]);
	if (top)
		mt_propagate_gaps(mt, top, top_type, top_min, top_max);
}

// ---- The write walk and classification -----------------------------------------------

// A write reaching past the child range (or a NULL write ending exactly at
// its end, which may have to merge with what follows) spans.
static bool mt_spans(unsigned long last, unsigned long max, void* entry)
{
	if (last != max)
		return last > max;
	return !entry && last != MT_MAX;
}

void mas_wr_prepare(maple_write_state* wr, maple_state* mas, void* entry)
{
	maple_tree* mt = mas->tree;
	__builtin_memset(static_cast<void*>(wr), 0, offsetof(maple_write_state, path));
	wr->state = mas;
	wr->entry = entry;
	mas->status = maple_status::start;
	mas->node = nullptr;
	mas->min = 0;
	mas->max = MT_MAX;
	mas->offset = MAPLE_NODE_NO_SLOT;

	void* root = rcu_dereference_protected(mt->root);
	if (!mt_is_root_node(root)) {
		mas->status = root ? maple_status::root_entry : maple_status::none;
		wr->old_entry = mas->index == 0 ? root : nullptr;
		mas->write_kind = maple_store::store_in_root;
		return;
	}

	wr->depth = mt_walk_path(mt, mas->index, wr->path);
	for (unsigned int d = 0; d + 1 < wr->depth; d++) {
		mt_path_level& p = wr->path[d];
		mt_node_view v = mt_view(p.enode, p.min, p.max);
		if (mt_spans(mas->last, mt_view_last(v, p.offset), entry))
			wr->spans = true;
	}

	mt_path_level& leaf = wr->path[wr->depth - 1];
	mt_node_view v = mt_view(leaf.enode, leaf.min, leaf.max);
	wr->node = v.node;
	wr->type = v.type;
	wr->pivots = v.pivots;
	wr->slots = v.slots;
	mas->node = leaf.enode;
	mas->min = leaf.min;
	mas->max = leaf.max;
	mas->depth = wr->depth;
	mas->end = v.end;
	mas->offset = leaf.offset;
	mas->status = maple_status::active;
	wr->slot_min = mt_view_first(v, leaf.offset);
	wr->slot_max = mt_view_last(v, leaf.offset);
	wr->old_entry = mt_slot(v.slots, leaf.offset);

	if (wr->spans || mt_spans(mas->last, leaf.max, entry)) {
		wr->spans = true;
		mas->write_kind = maple_store::store_spanning;
		return;
	}

	unsigned char offset = leaf.offset;
	unsigned char last_offset = offset;
	while (last_offset < v.end && mt_word(&v.pivots[last_offset]) < mas->last)
		last_offset++;
	wr->last_end = mt_view_last(v, last_offset);

	if (!entry) {
		// A NULL store swallows the NULL ranges beside it.
		if (!mt_slot(v.slots, last_offset)) {
			mas->last = wr->last_end;
		} else if (mas->last == wr->last_end && last_offset < v.end && !mt_slot(v.slots, last_offset + 1)) {
			last_offset++;
			wr->last_end = mt_view_last(v, last_offset);
			mas->last = wr->last_end;
		}
		if (!wr->old_entry) {
			mas->index = wr->slot_min;
		} else if (mas->index == wr->slot_min && offset > 0 && !mt_slot(v.slots, offset - 1)) {
			offset--;
			wr->slot_min = mt_view_first(v, offset);
			wr->slot_max = mt_view_last(v, offset);
			mas->index = wr->slot_min;
		}
	}
	mas->offset = offset;
	wr->last_offset = last_offset;

	if (wr->slot_min == mas->index && wr->slot_max == mas->last) {
		mas->write_kind = maple_store::store_exact;
		return;
	}
	if (mas->index == 0 && mas->last == MT_MAX) {
		mas->write_kind = maple_store::store_new_root;
		return;
	}

	int new_end = v.end + offset - last_offset + (mas->index != wr->slot_min) + (mas->last != wr->last_end);
	wr->new_end = new_end;
	int min = mt_min_slots[v.type];
	bool is_root = wr->depth == 1;
	bool bulk = mas->flags & ma_flag::bulk;
	bool rcu = mt_in_rcu(mt);

	if (new_end < min && !is_root && !bulk)
		mas->write_kind = maple_store::store_rebalance;
	else if (new_end < min)
		mas->write_kind = maple_store::store_node;
	else if (new_end >= mt_slots[v.type])
		mas->write_kind = maple_store::store_split;
	else if (!rcu && offset == v.end)
		mas->write_kind = maple_store::store_append;
	else if (new_end == v.end && (!rcu || last_offset - offset == 1))
		mas->write_kind = maple_store::store_slot;
	else
		mas->write_kind = maple_store::store_node;
}

unsigned long mas_wr_node_count(const maple_write_state* wr)
{
	const maple_state* mas = wr->state;
	unsigned long h = mt_height(mas->tree);

	switch (mas->write_kind) {
	case maple_store::store_new_root:
		return 1;
	case maple_store::store_in_root:
		if (mas->index == 0 && mas->last == 0 && !xa_is_internal(wr->entry))
			return 0;
		return 1;
	case maple_store::store_exact:
	case maple_store::store_append:
	case maple_store::store_slot:
		return 0;
	case maple_store::store_spanning:
		return 3 * h + 1;
	case maple_store::store_split:
		return 2 * h + 1;
	case maple_store::store_rebalance:
		return 2 * h - 1;
	case maple_store::store_node:
		return mt_in_rcu(mas->tree) ? 1 : 0;
	case maple_store::store_invalid:
		break;
	}
	WARN_ON_ONCE(true);
	return 3 * h + 1;
}

// ---- Commit paths ---------------------------------------------------------------------

static void mas_wr_new_root(maple_write_state* wr)
{
	maple_state* mas = wr->state;
	maple_tree* mt = mas->tree;
	void* old = rcu_dereference_protected(mt->root);

	if (!wr->entry) {
		RCU_INIT_POINTER<void>(mt->root, nullptr);
		mt_set_height(mt, 0);
	} else {
		maple_node* node = mas_take_node(mas);
		mt_set_slot(ma_slots(node, node_leaf), 0, wr->entry);
		mt_set_word(&ma_pivots(node, node_leaf)[0], mas->last);
		ma_set_meta(node, node_leaf, 0, 0);
		mt_publish_root(mas, node, node_leaf, 1);
	}
	if (mt_is_root_node(old))
		mt_destroy_enode(mt, mt_root_to_enode(old));
}

static void mas_wr_in_root(maple_write_state* wr)
{
	maple_state* mas = wr->state;
	maple_tree* mt = mas->tree;
	void* entry = wr->entry;
	void* old = rcu_dereference_protected(mt->root);

	if (!entry) {
		if (mas->index == 0)
			RCU_INIT_POINTER<void>(mt->root, nullptr);
		return;
	}
	if (mas->index == 0 && mas->last == 0 && !xa_is_internal(entry)) {
		rcu_assign_pointer(mt->root, entry);
		return;
	}

	mt_work w;
	w.n = 0;
	w.min = 0;
	w.max = MT_MAX;
	if (mas->index > 0) {
		mt_work_push(&w, 0, old, 0);
		if (mas->index > 1)
			mt_work_push(&w, mas->index - 1, nullptr, 0);
	}
	mt_work_push(&w, mas->last, entry, 0);
	if (mas->last < MT_MAX)
		mt_work_push(&w, MT_MAX, nullptr, 0);
	maple_node* node = mas_take_node(mas);
	mt_fill_node(node, node_leaf, &w, 0, w.n, MT_MAX);
	mas->depth = 1;
	mt_publish_root(mas, node, node_leaf, 1);
}

static void mas_wr_exact(maple_write_state* wr)
{
	maple_state* mas = wr->state;
	mt_set_slot(wr->slots, mas->offset, wr->entry);
	if (!!wr->entry != !!wr->old_entry)
		mt_propagate_gaps(mas->tree, wr->node, wr->type, mas->min, mas->max);
}

static void mas_wr_slot(maple_write_state* wr)
{
	maple_state* mas = wr->state;
	unsigned char offset = mas->offset;
	bool null_touched = !wr->entry || !mt_slot(wr->slots, offset) || !mt_slot(wr->slots, wr->last_offset);

	if (wr->last_offset - offset == 1) {
		if (mas->index == wr->slot_min) {
			mt_set_slot(wr->slots, offset, wr->entry);
			mt_set_word(&wr->pivots[offset], mas->last);
		} else {
			mt_set_slot(wr->slots, offset + 1, wr->entry);
			mt_set_word(&wr->pivots[offset], mas->index - 1);
			mas->offset++;
		}
	} else {
		// Outside RCU mode only: the middle of three slots takes the entry.
		mt_set_slot(wr->slots, offset + 1, wr->entry);
		mt_set_word(&wr->pivots[offset], mas->index - 1);
		mt_set_word(&wr->pivots[offset + 1], mas->last);
		mas->offset++;
	}
	if (null_touched)
		mt_propagate_gaps(mas->tree, wr->node, wr->type, mas->min, mas->max);
}

// The leaf's entries with the store applied (spanning: up to the right leaf).
static void mas_wr_leaf_work(maple_write_state* wr, const mt_path_level& lleaf, const mt_path_level& rleaf,
			     mt_work* w)
{
	maple_state* mas = wr->state;
	mt_node_view lv = mt_view(lleaf.enode, lleaf.min, lleaf.max);
	mt_node_view rv = mt_view(rleaf.enode, rleaf.min, rleaf.max);

	w->n = 0;
	w->min = lv.min;
	w->max = rv.max;
	for (unsigned int i = 0; i <= lv.end; i++) {
		unsigned long first = mt_view_first(lv, i);
		if (first >= mas->index)
			break;
		unsigned long last = mt_view_last(lv, i);
		mt_work_push(w, last < mas->index ? last : mas->index - 1, mt_slot(lv.slots, i), 0);
	}
	mt_work_push(w, mas->last, wr->entry, 0);
	if (mas->last < rv.max) {
		for (unsigned int i = 0; i <= rv.end; i++) {
			unsigned long last = mt_view_last(rv, i);
			if (last > mas->last)
				mt_work_push(w, last, mt_slot(rv.slots, i), 0);
		}
	}
	if ((mas->flags & ma_flag::bulk) && w->max == MT_MAX && w->n - 1 > mt_min_slots[node_leaf])
		mas->flags &= ~ma_flag::rebalance_pending;
}

// Rewrites the leaf as a whole: a fresh node in RCU mode, else in place.
static void mas_wr_node(maple_write_state* wr)
{
	maple_state* mas = wr->state;
	mt_path_level& leaf = wr->path[wr->depth - 1];
	mt_work w;
	mas_wr_leaf_work(wr, leaf, leaf, &w);

	if (mt_in_rcu(mas->tree)) {
		maple_node* node = mas_take_node(mas);
		mt_fill_node(node, node_leaf, &w, 0, w.n, leaf.max);
		if (wr->depth == 1) {
			mt_publish_root(mas, node, node_leaf, 1);
		} else {
			mt_path_level& parent = wr->path[wr->depth - 2];
			ma_set_parent(node, mte_to_node(parent.enode), parent.offset);
			mt_set_slot(ma_slots(mte_to_node(parent.enode), mte_node_type(parent.enode)), parent.offset,
				    mt_mk_enode(node, node_leaf));
		}
		mas_retire_node(mas, wr->node);
		mt_propagate_gaps(mas->tree, node, node_leaf, leaf.min, leaf.max);
		return;
	}

	// No readers outside RCU mode: build aside, then copy over the node.
	maple_node scratch;
	__builtin_memset(static_cast<void*>(&scratch), 0, sizeof(scratch));
	mt_fill_node(&scratch, node_leaf, &w, 0, w.n, leaf.max);
	__builtin_memcpy(wr->node->word, scratch.word, sizeof(scratch.word));
	mt_propagate_gaps(mas->tree, wr->node, node_leaf, leaf.min, leaf.max);
}

static void mas_wr_rebuild_leaf(maple_write_state* wr, bool spanning)
{
	maple_state* mas = wr->state;
	mt_path_level rpath[mt_flag::max_height + 1];
	unsigned int depth = wr->depth;

	if (spanning) {
		unsigned long target = mas->last == MT_MAX ? mas->last : mas->last + 1;
		unsigned int rdepth = mt_walk_path(mas->tree, target, rpath);
		BUG_ON(rdepth != depth);
	} else {
		for (unsigned int d = 0; d < depth; d++)
			rpath[d] = wr->path[d];
	}
	mt_work w;
	mas_wr_leaf_work(wr, wr->path[depth - 1], rpath[depth - 1], &w);
	mas_wr_rebuild(mas, &w, wr->path, rpath, depth, false);
}

void mas_wr_commit(maple_write_state* wr)
{
	maple_state* mas = wr->state;

	switch (mas->write_kind) {
	case maple_store::store_invalid:
		BUG();
	case maple_store::store_new_root:
		mas_wr_new_root(wr);
		break;
	case maple_store::store_in_root:
		mas_wr_in_root(wr);
		break;
	case maple_store::store_exact:
		mas_wr_exact(wr);
		break;
	case maple_store::store_slot:
		mas_wr_slot(wr);
		break;
	case maple_store::store_append:
	case maple_store::store_node:
		mas_wr_node(wr);
		break;
	case maple_store::store_split:
	case maple_store::store_rebalance:
		mas_wr_rebuild_leaf(wr, false);
		break;
	case maple_store::store_spanning:
		if (mas->index == 0 && mas->last == MT_MAX)
			mas_wr_new_root(wr);
		else
			mas_wr_rebuild_leaf(wr, true);
		break;
	}
	// The position is kept as the stored range; the next use walks again.
	mas_reset(mas);
}

void mas_rebalance_short_leaf(maple_state* mas)
{
	maple_write_state wr;
	wr.state = mas;
	wr.depth = mt_walk_path(mas->tree, mas->index, wr.path);
	if (wr.depth < 2)
		return;
	mt_path_level& leaf = wr.path[wr.depth - 1];
	if (leaf.end + 1 >= mt_min_slots[node_leaf] - 1)
		return;
	mt_node_view v = mt_view(leaf.enode, leaf.min, leaf.max);
	mt_work w;
	w.n = 0;
	w.min = leaf.min;
	w.max = leaf.max;
	mt_work_copy(&w, v, 0, v.end);
	mt_path_level rpath[mt_flag::max_height + 1];
	for (unsigned int d = 0; d < wr.depth; d++)
		rpath[d] = wr.path[d];
	mas_wr_rebuild(mas, &w, wr.path, rpath, wr.depth, true);
	mas_reset(mas);
}

// ---- Exported stores ---------------------------------------------------------------------

void mas_wr_store_nowait(maple_write_state* wr, maple_state* mas, void* entry)
{
	mas_wr_prepare(wr, mas, entry);
	unsigned long request = mas_wr_node_count(wr);
	if (mas->flags & ma_flag::preallocated) {
		mas_wr_commit(wr);
		return;
	}
	mas_node_count_gfp(mas, request, MT_GFP_NOWAIT);
	if (mas_is_err(mas))
		return;
	mas_wr_commit(wr);
}

void* mas_store(maple_state* mas, void* entry)
{
	maple_write_state wr;
	mas_wr_store_nowait(&wr, mas, entry);
	if (mas_is_err(mas))
		return nullptr;
	if (!(mas->flags & ma_flag::preallocated))
		mas_destroy(mas);
	return wr.old_entry;
}

// A positioned state given a range that does not start in its slot has
// been moved without telling it.
static void mas_check_position(const maple_state* mas)
{
	if (mas->status != maple_status::active)
		return;
	mt_node_view v = mt_view(mas->node, mas->min, mas->max);
	if (mas->offset > v.end)
		return;
	WARN_ON_ONCE(mas->index < mt_view_first(v, mas->offset) || mas->index > mt_view_last(v, mas->offset));
}

int mas_store_gfp(maple_state* mas, void* entry, gfp_t gfp)
{
	maple_write_state wr;
	unsigned long index = mas->index, last = mas->last;

	mas_check_position(mas);
	for (;;) {
		mas_wr_store_nowait(&wr, mas, entry);
		if (!mas_is_err(mas) || !mas_alloc_retry(mas, gfp))
			break;
		// A NULL store may have widened the range before it failed.
		mas->index = index;
		mas->last = last;
	}
	int ret = mas_is_err(mas) ? xa_err(mas->node) : 0;
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(maple_state* mas, void* entry)
{
	maple_write_state wr;
	mas_wr_prepare(&wr, mas, entry);
	mas_wr_commit(&wr);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

void* mas_erase(maple_state* mas)
{
	unsigned long index = mas->index;
	maple_write_state wr;
	void* entry;

	for (;;) {
		mas_reset(mas);
		mas->last = mas->index = index;
		entry = mas_walk(mas);
		if (!entry)
			return nullptr;
		mas_wr_store_nowait(&wr, mas, nullptr);
		if (!mas_is_err(mas) || !mas_alloc_retry(mas, GFP_KERNEL))
			break;
	}
	mas_destroy(mas);
	return entry;
}

} // namespace tarvo
