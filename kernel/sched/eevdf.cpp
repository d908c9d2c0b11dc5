// EEVDF arithmetic: weights, virtual deltas, the weighted average and its
// base, eligibility, the deadline-ordered timeline, lag, placement and the
// pick.
//
// Sums of unscaled weights are divided and multiplied in 64 and 128 bits:
// with tens of thousands of heavy entities on one queue the total weight no
// longer fits the signed 32-bit divisor the arithmetic was first written
// for, and lag x total weight no longer fits 64 bits.
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/log2.h>
#include <tarvo/minmax.h>
#include <tarvo/rbtree_augmented.h>

#include "fair.h"

namespace tarvo {

const u32 fair_nice_weights[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight; four entries differ by one from the nearest integer, and
// are kept as they are.
const u32 fair_nice_inverses[40] = {
	48388,	   59856,     76040,	 92818,	    118348,    147320,	  184698,    229616,	287308,	   360437,
	449829,	   563644,    704093,	 875809,    1099582,   1376151,	  1717300,   2157191,	2708050,   3363326,
	4194304,   5237765,   6557202,	 8165337,   10153587,  12820798,  15790321,  19976592,	24970740,  31350126,
	39045157,  49367440,  61356676,	 76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

u32 fair_base_slice_ns = 700000;

constexpr u32 FAIR_SLICE_UNIT_NS = 700000;

void fair_update_base_slice(unsigned int online_cpus)
{
	// Logarithmic scaling: 1 + log2 of the CPU count, counted up to 8.
	unsigned int cpus = online_cpus < 1 ? 1 : (online_cpus > 8 ? 8 : online_cpus);
	WRITE_ONCE(fair_base_slice_ns, FAIR_SLICE_UNIT_NS * (1 + ilog2(cpus)));
}

void fair_rq_init(fair_rq* q)
{
	*q = fair_rq{};
	q->vtime_base = FAIR_VTIME_BASE_INIT;
	q->timeline = RB_ROOT_CACHED;
	spin_lock_init(&q->removed.lock);
}

void fair_load_add(fair_rq* q, const fair_entity* e)
{
	q->load.weight += e->load.weight;
	q->load.weight_inverse = 0;
}

void fair_load_sub(fair_rq* q, const fair_entity* e)
{
	q->load.weight -= e->load.weight;
	q->load.weight_inverse = 0;
}

// --- Virtual deltas -----------------------------------------------------------

static void fill_inverse(fair_weight* lw)
{
	if (lw->weight_inverse)
		return;
	u64 w = fair_unscaled_weight(lw->weight);
	if (w == 0)
		lw->weight_inverse = 0xffffffff;
	else if (w >= 0xffffffffUL)
		lw->weight_inverse = 1;
	else
		lw->weight_inverse = static_cast<u32>(0xffffffffUL / w);
}

u64 fair_calc_delta(u64 delta_ns, fair_entity* e)
{
	if (e->load.weight == FAIR_NICE_0_WEIGHT)
		return delta_ns;
	fill_inverse(&e->load);
	u64 f = 1024ULL * e->load.weight_inverse;
	unsigned int shift = 32;
	if (f >> 32) {
		unsigned int h = static_cast<unsigned int>(fls64(f >> 32));
		shift -= h;
		f >>= h;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(delta_ns) * f) >> shift);
}

// --- The weighted average -------------------------------------------------------

static bool curr_queued(const fair_rq* q) { return q->curr && q->curr->queued; }

static s64 vtime_key(const fair_rq* q, u64 vtime) { return static_cast<s64>(vtime - q->vtime_base); }

// S and W of the average, with the current entity added in while queued.
struct avg_terms {
	__int128 sum;
	s64 weight;
};

static avg_terms average_terms(const fair_rq* q)
{
	avg_terms t = { q->avg_vtime_sum, q->avg_weight };
	if (curr_queued(q)) {
		s64 w = static_cast<s64>(fair_entity_weight(q->curr));
		t.sum += static_cast<__int128>(vtime_key(q, q->curr->vtime)) * w;
		t.weight += w;
	}
	return t;
}

s64 fair_div_wide(__int128 n, s64 d)
{
	if (n == static_cast<s64>(n))
		return static_cast<s64>(n) / d;
	bool negative = (n < 0) != (d < 0);
	unsigned __int128 un = n < 0 ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
	u64 ud = d < 0 ? -static_cast<u64>(d) : static_cast<u64>(d);
	unsigned __int128 q = 0, r = 0;
	for (int bit = 127; bit >= 0; bit--) {
		r = (r << 1) | ((un >> bit) & 1);
		if (r >= ud) {
			r -= ud;
			q |= static_cast<unsigned __int128>(1) << bit;
		}
	}
	s64 quotient = static_cast<s64>(static_cast<u64>(q));
	return negative ? -quotient : quotient;
}

// S / W rounded toward minus infinity.
static s64 floor_div(__int128 s, s64 w)
{
	s64 quotient = fair_div_wide(s, w);
	if (s < 0 && static_cast<__int128>(quotient) * w != s)
		quotient -= 1;
	return quotient;
}

static s64 average_offset(const fair_rq* q)
{
	avg_terms t = average_terms(q);
	return t.weight ? floor_div(t.sum, t.weight) : 0;
}

u64 fair_avg_vtime(const fair_rq* q) { return q->vtime_base + static_cast<u64>(average_offset(q)); }

u64 fair_rebase_vtime(fair_rq* q)
{
	s64 d;
	if (q->avg_weight == 0)
		d = curr_queued(q) ? vtime_key(q, q->curr->vtime) : 0;
	else
		d = average_offset(q);
	q->avg_vtime_sum -= q->avg_weight * d;
	q->vtime_base += static_cast<u64>(d);
	return q->vtime_base;
}

bool fair_vtime_eligible(const fair_rq* q, u64 vtime)
{
	avg_terms t = average_terms(q);
	return t.sum >= static_cast<__int128>(vtime_key(q, vtime)) * t.weight;
}

s64 fair_entity_lag(u64 avg, fair_entity* e)
{
	s64 lag = static_cast<s64>(avg - e->vtime);
	s64 limit = static_cast<s64>(fair_calc_delta(max(2 * e->slice, FAIR_LAG_FLOOR_NS), e));
	return clamp(lag, -limit, limit);
}

bool fair_update_deadline(fair_rq* q, fair_entity* e)
{
	if (static_cast<s64>(e->vtime - e->vdeadline) < 0)
		return false;
	if (!e->slice_is_custom)
		e->slice = READ_ONCE(fair_base_slice_ns);
	e->vdeadline = e->vtime + fair_calc_delta(e->slice, e);
	fair_rebase_vtime(q);
	return true;
}

// --- The timeline -------------------------------------------------------------------

static fair_entity* node_entity(rb_tree_node* node) { return rb_entry(node, fair_entity, tree_node); }

static bool vtime_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

// Recomputes a node's subtree minima; true when neither changed.
static bool subtree_minima_update(rb_tree_node* node, bool exit)
{
	fair_entity* e = node_entity(node);
	u64 min_vtime = e->vtime;
	u64 min_slice = e->slice;
	rb_tree_node* children[2] = { node->left, node->right };
	for (rb_tree_node* child : children) {
		if (!child)
			continue;
		fair_entity* c = node_entity(child);
		if (vtime_before(c->subtree_min_vtime, min_vtime))
			min_vtime = c->subtree_min_vtime;
		if (c->subtree_min_slice < min_slice)
			min_slice = c->subtree_min_slice;
	}
	if (exit && e->subtree_min_vtime == min_vtime && e->subtree_min_slice == min_slice)
		return true;
	e->subtree_min_vtime = min_vtime;
	e->subtree_min_slice = min_slice;
	return false;
}

static void minima_propagate(rb_tree_node* node, rb_tree_node* stop)
{
	while (node != stop) {
		if (subtree_minima_update(node, true))
			break;
		node = rb_parent(node);
	}
}

static void minima_copy(rb_tree_node* old_node, rb_tree_node* new_node)
{
	node_entity(new_node)->subtree_min_vtime = node_entity(old_node)->subtree_min_vtime;
	node_entity(new_node)->subtree_min_slice = node_entity(old_node)->subtree_min_slice;
}

static void minima_rotate(rb_tree_node* old_node, rb_tree_node* new_node)
{
	minima_copy(old_node, new_node);
	subtree_minima_update(old_node, false);
}

static constexpr rb_augment_callbacks minima_callbacks = { minima_propagate, minima_copy, minima_rotate };

static void average_add(fair_rq* q, const fair_entity* e)
{
	s64 w = static_cast<s64>(fair_entity_weight(e));
	q->avg_weight += w;
	q->avg_vtime_sum += vtime_key(q, e->vtime) * w;
}

static void average_sub(fair_rq* q, const fair_entity* e)
{
	s64 w = static_cast<s64>(fair_entity_weight(e));
	q->avg_weight -= w;
	q->avg_vtime_sum -= vtime_key(q, e->vtime) * w;
}

void fair_tree_insert(fair_rq* q, fair_entity* e)
{
	average_add(q, e);
	e->subtree_min_vtime = e->vtime;
	e->subtree_min_slice = e->slice;

	rb_tree_node** link = &q->timeline.root.node;
	rb_tree_node* parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		// Equal deadlines go to the right of the existing entity.
		if (vtime_before(e->vdeadline, node_entity(parent)->vdeadline)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&e->tree_node, parent, link);
	minima_propagate(parent, nullptr);
	rb_insert_augmented_cached(&e->tree_node, &q->timeline, leftmost, &minima_callbacks);
}

void fair_tree_remove(fair_rq* q, fair_entity* e)
{
	rb_erase_augmented_cached(&e->tree_node, &q->timeline, &minima_callbacks);
	RB_CLEAR_NODE(&e->tree_node);
	average_sub(q, e);
}

fair_entity* fair_first_entity(const fair_rq* q)
{
	rb_tree_node* first = rb_first_cached(&q->timeline);
	return first ? node_entity(first) : nullptr;
}

fair_entity* fair_tree_root_entity(const fair_rq* q)
{
	rb_tree_node* root = q->timeline.root.node;
	return root ? node_entity(root) : nullptr;
}

u64 fair_rq_min_slice(const fair_rq* q)
{
	u64 min_slice = ~0ULL;
	if (curr_queued(q))
		min_slice = q->curr->slice;
	fair_entity* root = fair_tree_root_entity(q);
	if (root && root->subtree_min_slice < min_slice)
		min_slice = root->subtree_min_slice;
	return min_slice;
}

// --- Placement and the pick ---------------------------------------------------------

void fair_place_entity(fair_rq* q, fair_entity* e, int enqueue_flags)
{
	u64 avg = fair_rebase_vtime(q);
	if (!e->slice_is_custom)
		e->slice = READ_ONCE(fair_base_slice_ns);
	u64 vslice = fair_calc_delta(e->slice, e);

	s64 lag = 0;
	if (q->nr_entities) {
		// Inflate the lag by (L + w) / L so that it is still the entity's
		// lag once the entity itself has moved the average.
		s64 total = q->avg_weight + (curr_queued(q) ? static_cast<s64>(fair_entity_weight(q->curr)) : 0);
		if (WARN_ON_ONCE(total == 0))
			total = 1;
		__int128 inflated = static_cast<__int128>(e->lag) * (total + static_cast<s64>(fair_entity_weight(e)));
		lag = fair_div_wide(inflated, total);
	}
	e->vtime = avg - static_cast<u64>(lag);

	if (e->deadline_is_relative) {
		// It left without sleeping: it keeps what remained of its request.
		e->vdeadline += e->vtime;
		e->deadline_is_relative = 0;
		return;
	}
	if (enqueue_flags & ENQUEUE_INITIAL_FLAG)
		vslice /= 2;
	e->vdeadline = e->vtime + vslice;
}

static bool deadline_before(const fair_entity* a, const fair_entity* b)
{
	return static_cast<s64>(a->vdeadline - b->vdeadline) < 0;
}

// The leftmost node whose subtree holds an eligible entity, walked down
// from the root by the subtree minima.
static fair_entity* descend_to_eligible(const fair_rq* q)
{
	rb_tree_node* node = q->timeline.root.node;
	while (node) {
		rb_tree_node* left = node->left;
		if (left && fair_vtime_eligible(q, node_entity(left)->subtree_min_vtime)) {
			node = left;
			continue;
		}
		if (fair_entity_eligible(q, node_entity(node)))
			return node_entity(node);
		node = node->right;
	}
	return nullptr;
}

fair_entity* fair_pick_earliest_eligible(fair_rq* q)
{
	fair_entity* first = fair_first_entity(q);
	fair_entity* curr = q->curr;

	if (q->nr_entities == 1)
		return curr_queued(q) ? curr : first;

	if (curr && (!curr->queued || !fair_entity_eligible(q, curr)))
		curr = nullptr;
	if (curr && fair_slice_protected(curr))
		return curr;

	fair_entity* best = nullptr;
	if (first && fair_entity_eligible(q, first))
		best = first;
	else
		best = descend_to_eligible(q);
	if (!best)
		return curr;
	if (curr && deadline_before(curr, best))
		return curr;
	return best;
}

} // namespace tarvo
