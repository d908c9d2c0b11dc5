// The segmented callback list and the plain list that carries callbacks
// out of it. See <tarvo/rcu_seg_list.h>.
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/rcu_seg_list.h>
#include <tarvo/rcu_seqno.h>

namespace tarvo {

void rcu_cb_list_init(rcu_cb_list* l)
{
	l->head = nullptr;
	l->tail = &l->head;
	l->len = 0;
}

void rcu_cb_list_enqueue(rcu_cb_list* l, rcu_callback* cb)
{
	*l->tail = cb;
	l->tail = &cb->next;
	l->len++;
}

rcu_callback* rcu_cb_list_dequeue(rcu_cb_list* l)
{
	rcu_callback* cb = l->head;
	if (!cb)
		return nullptr;
	l->len--;
	l->head = cb->next;
	if (!l->head)
		l->tail = &l->head;
	return cb;
}

static void set_tail(rcu_seg_list* l, int seg, rcu_callback** tail) { __atomic_store_n(&l->tails[seg], tail, __ATOMIC_RELAXED); }

static void move_seglen(rcu_seg_list* l, int from, int to)
{
	if (from == to || !l->seg_counts[from])
		return;
	l->seg_counts[to] += l->seg_counts[from];
	l->seg_counts[from] = 0;
}

void rcu_seg_list_init(rcu_seg_list* l)
{
	l->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		l->tails[i] = &l->head;
		l->gp_seq[i] = 0;
		l->seg_counts[i] = 0;
	}
	l->len = 0;
	l->flags = RCU_SEG_LIST_ENABLED;
}

void rcu_seg_list_disable(rcu_seg_list* l)
{
	WARN_ON_ONCE(!rcu_seg_list_empty(l));
	WARN_ON_ONCE(rcu_seg_list_n_cbs(l));
	l->flags &= static_cast<u8>(~RCU_SEG_LIST_ENABLED);
}

void rcu_seg_list_add_len(rcu_seg_list* l, long v)
{
	smp_mb(); // what came before is seen before the new length
	__atomic_store_n(&l->len, l->len + v, __ATOMIC_RELAXED);
	smp_mb(); // the new length is seen before what follows
}

bool rcu_seg_list_ready_cbs(const rcu_seg_list* l)
{
	return rcu_seg_list_is_enabled(l) && &l->head != __atomic_load_n(&l->tails[RCU_DONE_TAIL], __ATOMIC_RELAXED);
}

bool rcu_seg_list_pend_cbs(const rcu_seg_list* l)
{
	return rcu_seg_list_is_enabled(l) && !rcu_seg_list_restempty(l, RCU_DONE_TAIL);
}

rcu_callback* rcu_seg_list_first_cb(const rcu_seg_list* l) { return rcu_seg_list_is_enabled(l) ? l->head : nullptr; }

rcu_callback* rcu_seg_list_first_pend_cb(const rcu_seg_list* l)
{
	return rcu_seg_list_is_enabled(l) ? *l->tails[RCU_DONE_TAIL] : nullptr;
}

bool rcu_seg_list_nextgp(const rcu_seg_list* l, u64* out)
{
	if (!rcu_seg_list_pend_cbs(l))
		return false;
	*out = l->gp_seq[RCU_WAIT_TAIL];
	return true;
}

long rcu_seg_list_n_segment_cbs(const rcu_seg_list* l)
{
	long n = 0;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
		n += l->seg_counts[i];
	return n;
}

void rcu_seg_list_enqueue(rcu_seg_list* l, rcu_callback* cb)
{
	rcu_seg_list_inc_len(l);
	l->seg_counts[RCU_NEXT_TAIL]++;
	cb->next = nullptr;
	__atomic_store_n(l->tails[RCU_NEXT_TAIL], cb, __ATOMIC_RELAXED);
	set_tail(l, RCU_NEXT_TAIL, &cb->next);
}

// Queues `cb` behind every callback already queued (and no later one):
// at the end of the last non-empty segment.
bool rcu_seg_list_entrain(rcu_seg_list* l, rcu_callback* cb)
{
	if (!rcu_seg_list_n_cbs(l))
		return false;
	rcu_seg_list_inc_len(l);
	cb->next = nullptr;
	int i = RCU_NEXT_TAIL;
	while (i > RCU_DONE_TAIL && rcu_seg_list_segempty(l, i))
		i--;
	l->seg_counts[i]++;
	__atomic_store_n(l->tails[i], cb, __ATOMIC_RELAXED);
	for (; i <= RCU_NEXT_TAIL; i++)
		set_tail(l, i, &cb->next);
	return true;
}

// `len` stays: the invoker subtracts what it actually ran.
void rcu_seg_list_extract_done_cbs(rcu_seg_list* l, rcu_cb_list* dst)
{
	if (!rcu_seg_list_ready_cbs(l))
		return;
	dst->len = l->seg_counts[RCU_DONE_TAIL];
	*dst->tail = l->head;
	rcu_callback** done_tail = l->tails[RCU_DONE_TAIL];
	__atomic_store_n(&l->head, *done_tail, __ATOMIC_RELAXED);
	*done_tail = nullptr;
	dst->tail = done_tail;
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
		if (l->tails[i] == done_tail)
			set_tail(l, i, &l->head);
	l->seg_counts[RCU_DONE_TAIL] = 0;
}

void rcu_seg_list_extract_pend_cbs(rcu_seg_list* l, rcu_cb_list* dst)
{
	if (!rcu_seg_list_pend_cbs(l))
		return;
	dst->len = 0;
	*dst->tail = *l->tails[RCU_DONE_TAIL];
	dst->tail = l->tails[RCU_NEXT_TAIL];
	*l->tails[RCU_DONE_TAIL] = nullptr;
	for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++) {
		dst->len += l->seg_counts[i];
		l->seg_counts[i] = 0;
		set_tail(l, i, l->tails[RCU_DONE_TAIL]);
	}
}

void rcu_seg_list_insert_done_cbs(rcu_seg_list* l, rcu_cb_list* src)
{
	if (!src->head)
		return;
	l->seg_counts[RCU_DONE_TAIL] += src->len;
	*src->tail = l->head;
	__atomic_store_n(&l->head, src->head, __ATOMIC_RELAXED);
	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS && l->tails[i] == &l->head; i++)
		set_tail(l, i, src->tail);
	rcu_cb_list_init(src);
}

void rcu_seg_list_insert_pend_cbs(rcu_seg_list* l, rcu_cb_list* src)
{
	if (!src->head)
		return;
	l->seg_counts[RCU_NEXT_TAIL] += src->len;
	__atomic_store_n(l->tails[RCU_NEXT_TAIL], src->head, __ATOMIC_RELAXED);
	set_tail(l, RCU_NEXT_TAIL, src->tail);
}

void rcu_seg_list_advance(rcu_seg_list* l, u64 seq)
{
	WARN_ON_ONCE(!rcu_seg_list_is_enabled(l));
	if (rcu_seg_list_restempty(l, RCU_DONE_TAIL) || rcu_seq_lt(seq, l->gp_seq[RCU_WAIT_TAIL]))
		return;
	// WAIT is done.
	set_tail(l, RCU_DONE_TAIL, l->tails[RCU_WAIT_TAIL]);
	move_seglen(l, RCU_WAIT_TAIL, RCU_DONE_TAIL);
	if (rcu_seq_lt(seq, l->gp_seq[RCU_NEXT_READY_TAIL])) {
		set_tail(l, RCU_WAIT_TAIL, l->tails[RCU_DONE_TAIL]);
		if (l->tails[RCU_NEXT_TAIL] != l->tails[RCU_DONE_TAIL]) {
			// NEXT_READY moves up into WAIT.
			set_tail(l, RCU_WAIT_TAIL, l->tails[RCU_NEXT_READY_TAIL]);
			move_seglen(l, RCU_NEXT_READY_TAIL, RCU_WAIT_TAIL);
			l->gp_seq[RCU_WAIT_TAIL] = l->gp_seq[RCU_NEXT_READY_TAIL];
		}
		return;
	}
	// NEXT_READY is done as well.
	set_tail(l, RCU_DONE_TAIL, l->tails[RCU_NEXT_READY_TAIL]);
	move_seglen(l, RCU_NEXT_READY_TAIL, RCU_DONE_TAIL);
	set_tail(l, RCU_WAIT_TAIL, l->tails[RCU_NEXT_READY_TAIL]);
}

// The oldest waiting segment numbered before `seq` keeps its number;
// everything younger, the new callbacks included, waits for `seq`.
bool rcu_seg_list_accelerate(rcu_seg_list* l, u64 seq)
{
	WARN_ON_ONCE(!rcu_seg_list_is_enabled(l));
	if (rcu_seg_list_restempty(l, RCU_DONE_TAIL))
		return false;
	int i = RCU_NEXT_READY_TAIL;
	while (i > RCU_DONE_TAIL && !(!rcu_seg_list_segempty(l, i) && rcu_seq_lt(l->gp_seq[i], seq)))
		i--;
	if (rcu_seg_list_restempty(l, i) || ++i >= RCU_NEXT_TAIL)
		return false;
	for (int j = i + 1; j <= RCU_NEXT_TAIL; j++)
		move_seglen(l, j, i);
	for (; i < RCU_NEXT_TAIL; i++) {
		set_tail(l, i, l->tails[RCU_NEXT_TAIL]);
		l->gp_seq[i] = seq;
	}
	return true;
}

void rcu_seg_list_merge(rcu_seg_list* dst, rcu_seg_list* src)
{
	rcu_cb_list done, pend;
	rcu_cb_list_init(&done);
	rcu_cb_list_init(&pend);
	rcu_seg_list_extract_done_cbs(src, &done);
	rcu_seg_list_extract_pend_cbs(src, &pend);
	__atomic_store_n(&src->len, 0, __ATOMIC_RELAXED);
	rcu_seg_list_insert_count(dst, &done);
	rcu_seg_list_insert_count(dst, &pend);
	rcu_seg_list_insert_done_cbs(dst, &done);
	rcu_seg_list_insert_pend_cbs(dst, &pend);
	rcu_seg_list_init(src);
}

} // namespace tarvo
