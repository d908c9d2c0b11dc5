// Grace-period sequence numbers, shared by every RCU flavour: one 64-bit
// word, a counter in the upper 62 bits and a phase in the low two (0 idle,
// non-zero while a grace period runs). A completed grace period adds 4.
// Every later-than comparison is a signed difference, so the counter may
// wrap.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/types.h>

namespace tarvo {

constexpr u64 RCU_SEQ_STATE_MASK = 3;
constexpr u64 RCU_SEQ_STEP = 4;
// A cookie that is always complete: snapshots have phase 0, so never 1.
constexpr u64 RCU_COOKIE_COMPLETED = 1;
// How far below a cookie the counter may sit and still be "not yet".
constexpr u64 RCU_SEQ_WRAP_GUARD = 10;

// a is before b, modulo 2^64.
constexpr bool rcu_seq_lt(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
constexpr bool rcu_seq_ge(u64 a, u64 b) { return !rcu_seq_lt(a, b); }

constexpr u64 rcu_seqno_count(u64 s) { return s >> 2; }
constexpr u64 rcu_seqno_phase(u64 s) { return s & RCU_SEQ_STATE_MASK; }

inline u64 rcu_seqno_read(const u64* sp) { return __atomic_load_n(sp, __ATOMIC_ACQUIRE); }

inline void rcu_seqno_begin(u64* sp)
{
	u64 s = __atomic_load_n(sp, __ATOMIC_RELAXED) + 1;
	__atomic_store_n(sp, s, __ATOMIC_RELAXED);
	smp_mb(); // the new phase is visible before the grace period's accesses
	WARN_ON_ONCE(rcu_seqno_phase(s) != 1);
}

inline void rcu_seqno_set_phase(u64* sp, u64 phase)
{
	u64 s = __atomic_load_n(sp, __ATOMIC_RELAXED);
	__atomic_store_n(sp, (s & ~RCU_SEQ_STATE_MASK) | (phase & RCU_SEQ_STATE_MASK), __ATOMIC_RELAXED);
}

inline void rcu_seqno_finish(u64* sp)
{
	u64 s = __atomic_load_n(sp, __ATOMIC_RELAXED);
	WARN_ON_ONCE(!rcu_seqno_phase(s));
	smp_mb(); // the grace period's accesses come before its end is seen
	__atomic_store_n(sp, (s | RCU_SEQ_STATE_MASK) + 1, __ATOMIC_RELAXED);
}

// The value the word holds once a full grace period has elapsed from `s`.
constexpr u64 rcu_seqno_target_of(u64 s) { return (s + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK; }

inline u64 rcu_seqno_target(const u64* sp)
{
	smp_mb();
	return rcu_seqno_target_of(__atomic_load_n(sp, __ATOMIC_RELAXED));
}

constexpr bool rcu_seqno_done_at(u64 cur, u64 s) { return rcu_seq_ge(cur, s); }
inline bool rcu_seqno_reached(const u64* sp, u64 s) { return rcu_seqno_done_at(__atomic_load_n(sp, __ATOMIC_RELAXED), s); }

// Complete unless the counter lies in the few values just below s; a
// counter that wrapped far past s counts as complete.
constexpr bool rcu_seqno_done_exact_at(u64 cur, u64 s) { return !(rcu_seq_ge(cur, s - RCU_SEQ_WRAP_GUARD) && rcu_seq_lt(cur, s)); }
inline bool rcu_seqno_reached_exact(const u64* sp, u64 s)
{
	return rcu_seqno_done_exact_at(__atomic_load_n(sp, __ATOMIC_RELAXED), s);
}

// A grace period ended between observations old and new.
constexpr bool rcu_seqno_gp_ended(u64 old_s, u64 new_s) { return rcu_seq_lt(old_s, new_s & ~RCU_SEQ_STATE_MASK); }
// A grace period began between observations old and new.
constexpr bool rcu_seqno_gp_begun(u64 old_s, u64 new_s)
{
	return rcu_seq_lt((old_s + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_s);
}

} // namespace tarvo
