// Callback lists of the RCU flavours.
//
// `rcu_cb_list` is a plain queue that carries callbacks taken out of a
// segmented list. `rcu_seg_list` is one singly linked list cut into four
// consecutive segments: DONE (grace period over, ready to run), WAIT and
// NEXT_READY (each waiting for the grace period in gp_seq[]), and NEXT (just
// queued, no grace period assigned). Moving callbacks between stages only
// moves tail pointers. The list takes no locks: its owner serialises it.
#pragma once

#include <tarvo/rcupdate.h>
#include <tarvo/types.h>

namespace tarvo {

struct rcu_cb_list {
	rcu_callback* head;
	rcu_callback** tail; // at `head` when empty
	long len;
};

enum rcu_segment : int {
	RCU_DONE_TAIL = 0,
	RCU_WAIT_TAIL = 1,
	RCU_NEXT_READY_TAIL = 2,
	RCU_NEXT_TAIL = 3,
	RCU_CBLIST_NSEGS = 4,
};

constexpr u8 RCU_SEG_LIST_ENABLED = 1;

struct rcu_seg_list {
	rcu_callback* head;
	// End of each segment; an empty segment's tail equals the previous one's.
	rcu_callback** tails[RCU_CBLIST_NSEGS];
	u64 gp_seq[RCU_CBLIST_NSEGS]; // WAIT and NEXT_READY only
	long len;                     // changed between full barriers
	long seg_counts[RCU_CBLIST_NSEGS];
	u8 flags;
};

void rcu_cb_list_init(rcu_cb_list* l);
void rcu_cb_list_enqueue(rcu_cb_list* l, rcu_callback* cb);
rcu_callback* rcu_cb_list_dequeue(rcu_cb_list* l);

void rcu_seg_list_init(rcu_seg_list* l);
void rcu_seg_list_disable(rcu_seg_list* l);
void rcu_seg_list_add_len(rcu_seg_list* l, long v);
inline void rcu_seg_list_inc_len(rcu_seg_list* l) { rcu_seg_list_add_len(l, 1); }
inline long rcu_seg_list_n_cbs(const rcu_seg_list* l) { return __atomic_load_n(&l->len, __ATOMIC_RELAXED); }
inline bool rcu_seg_list_is_enabled(const rcu_seg_list* l) { return l->flags & RCU_SEG_LIST_ENABLED; }
inline bool rcu_seg_list_empty(const rcu_seg_list* l) { return !__atomic_load_n(&l->head, __ATOMIC_RELAXED); }
bool rcu_seg_list_ready_cbs(const rcu_seg_list* l);
bool rcu_seg_list_pend_cbs(const rcu_seg_list* l);
rcu_callback* rcu_seg_list_first_cb(const rcu_seg_list* l);
rcu_callback* rcu_seg_list_first_pend_cb(const rcu_seg_list* l);
bool rcu_seg_list_nextgp(const rcu_seg_list* l, u64* out);
inline long rcu_seg_list_get_seglen(const rcu_seg_list* l, int seg) { return l->seg_counts[seg]; }
long rcu_seg_list_n_segment_cbs(const rcu_seg_list* l);
// Nothing follows segment `seg`.
inline bool rcu_seg_list_segempty(const rcu_seg_list* l, int seg)
{
	return seg == RCU_DONE_TAIL ? l->tails[RCU_DONE_TAIL] == &l->head : l->tails[seg] == l->tails[seg - 1];
}
// Callbacks after NEXT_READY that have no grace period yet.
inline bool rcu_seg_list_restempty(const rcu_seg_list* l, int seg) { return !*l->tails[seg]; }

void rcu_seg_list_enqueue(rcu_seg_list* l, rcu_callback* cb);
bool rcu_seg_list_entrain(rcu_seg_list* l, rcu_callback* cb);
void rcu_seg_list_extract_done_cbs(rcu_seg_list* l, rcu_cb_list* dst);
void rcu_seg_list_extract_pend_cbs(rcu_seg_list* l, rcu_cb_list* dst);
inline void rcu_seg_list_insert_count(rcu_seg_list* l, const rcu_cb_list* src) { rcu_seg_list_add_len(l, src->len); }
void rcu_seg_list_insert_done_cbs(rcu_seg_list* l, rcu_cb_list* src);
void rcu_seg_list_insert_pend_cbs(rcu_seg_list* l, rcu_cb_list* src);
void rcu_seg_list_advance(rcu_seg_list* l, u64 seq);
bool rcu_seg_list_accelerate(rcu_seg_list* l, u64 seq);
void rcu_seg_list_merge(rcu_seg_list* dst, rcu_seg_list* src);

} // namespace tarvo
