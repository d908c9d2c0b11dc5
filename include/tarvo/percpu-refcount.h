// Per-CPU reference counts, for objects taken and dropped very often from
// many CPUs and torn down rarely.
//
// Lifetime: while live, gets and puts only touch the running CPU's counter.
// When the owner wants to see the last reference go, it kills the ref: the
// ref is switched to atomic mode (after a grace period, every CPU counter
// is folded into the shared count), the initial reference is dropped, and
// the put that brings the shared count to zero calls release().
//
// States: per-CPU (flag bits 00); switching to atomic (ATOMIC, confirm
// callback set); atomic (ATOMIC); dead (ATOMIC|DEAD, count falling, release
// at zero); exited (word == 3 plus the final count above the flag bits).
//
// The shared count carries a bias of 2^63 while per-CPU counters are in
// use, so that no atomic-mode put arriving during a switch reaches zero
// before the fold, which removes the bias in the same addition.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/percpu.h>
#include <tarvo/rcupdate.h>

namespace tarvo {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref* ref);

// Flags of percpu_ref_init().
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned int PERCPU_REF_ALLOW_REINIT = 1u << 2;

// Bits in the low end of the per-CPU counter word.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1UL << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1UL << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// Out-of-line state: one zeroed allocation per ref.
struct percpu_ref_data {
	atomic_long_t count;
	percpu_ref_func_t release;
	percpu_ref_func_t confirm_switch; // non-NULL exactly while a switch to atomic is in flight
	u8 flags;                          // PERCPU_REF_DATA_*; switch lock
	rcu_head rcu;
	percpu_ref* ref;
};

constexpr u8 PERCPU_REF_DATA_FORCE_ATOMIC = 1u << 0;
constexpr u8 PERCPU_REF_DATA_ALLOW_REINIT = 1u << 1;

struct percpu_ref {
	unsigned long percpu_count_ptr; // per-CPU u64 counter | ATOMIC | DEAD
	percpu_ref_data* data;
};

[[nodiscard]] int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref* ref);
void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref* ref);
void percpu_ref_switch_to_percpu(percpu_ref* ref);
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill);
void percpu_ref_resurrect(percpu_ref* ref);
void percpu_ref_reinit(percpu_ref* ref);
[[nodiscard]] bool percpu_ref_is_zero(percpu_ref* ref);

inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// Reads the word once: true and the counter in per-CPU mode.
__always_inline bool __ref_is_percpu(percpu_ref* ref, unsigned long** percpu_countp)
{
	unsigned long word = READ_ONCE(ref->percpu_count_ptr);
	if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = reinterpret_cast<unsigned long*>(word);
	return true;
}

inline void percpu_ref_get_many(percpu_ref* ref, unsigned long nr)
{
	unsigned long* pcp;
	RcuReadGuard rcu;
	if (__ref_is_percpu(ref, &pcp))
		this_cpu_add(pcp, nr);
	else
		atomic_add(static_cast<long>(nr), &ref->data->count);
}

inline void percpu_ref_get(percpu_ref* ref) { percpu_ref_get_many(ref, 1); }

inline void percpu_ref_put_many(percpu_ref* ref, unsigned long nr)
{
	unsigned long* pcp;
	RcuReadGuard rcu;
	if (__ref_is_percpu(ref, &pcp))
		this_cpu_sub(pcp, nr);
	else if (unlikely(atomic_sub_return(static_cast<long>(nr), &ref->data->count) == 0))
		ref->data->release(ref);
}

inline void percpu_ref_put(percpu_ref* ref) { percpu_ref_put_many(ref, 1); }

// A reference unless the ref is dying (killed) or already at zero.
[[nodiscard]] inline bool percpu_ref_tryget_live(percpu_ref* ref)
{
	unsigned long* pcp;
	RcuReadGuard rcu;
	if (__ref_is_percpu(ref, &pcp)) {
		this_cpu_add(pcp, 1);
		return true;
	}
	if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)
		return false;
	return atomic_inc_not_zero(&ref->data->count);
}

[[nodiscard]] inline bool percpu_ref_is_dying(percpu_ref* ref)
{
	return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD;
}

} // namespace tarvo
