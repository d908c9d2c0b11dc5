// Saturating reference counts (refcount_t) and RCU-aware references (rcuref).
//
// refcount_t: 1..INT_MAX live references, 0 freed, negative misuse. Any
// detected misuse (overflow, increment from zero, underflow) pins the count
// at REFCOUNT_SATURATED for ever and is reported once per kind: the object
// is leaked rather than freed twice.
//
// rcuref: the word holds references minus one, read as unsigned, in zones:
//   0x00000000..0x7fffffff  valid (n means n + 1 references)
//   0x80000000..0xbfffffff  saturated (leaked), RCUREF_SATURATED in the middle
//   0xc0000000..0xfffffffe  dead, RCUREF_DEAD 2^29 into the zone
//   0xffffffff              the last put just happened; not yet marked dead
// Readers look the object up and get it under RCU; the final put marks it
// dead and the owner frees it after a grace period.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct refcount_t {
	atomic_t refs;
};

#define REFCOUNT_INIT(n) { ATOMIC_INIT(n) }

constexpr int REFCOUNT_SATURATED = static_cast<int>(0xc0000000u);
constexpr int REFCOUNT_MAX = 0x7fffffff;

// Kinds of misuse; each has its own once-only report.
enum refcount_saturation_type : int {
	REFCOUNT_ADD_NOT_ZERO_OVF = 0,
	REFCOUNT_ADD_OVF = 1,
	REFCOUNT_ADD_UAF = 2,
	REFCOUNT_SUB_UAF = 3,
	REFCOUNT_DEC_LEAK = 4,
};

void refcount_warn_saturate(refcount_t* r, refcount_saturation_type t);

inline void refcount_set(refcount_t* r, int n) { atomic_set(&r->refs, n); }
inline unsigned int refcount_read(const refcount_t* r) { return static_cast<unsigned int>(atomic_read(&r->refs)); }

// old + i computed without signed overflow: the result's sign is what counts.
inline int __refcount_sum(int old, int i)
{
	return static_cast<int>(static_cast<unsigned int>(old) + static_cast<unsigned int>(i));
}

inline void refcount_add(int i, refcount_t* r)
{
	int old = __atomic_fetch_add(&r->refs.counter, i, __ATOMIC_RELAXED);
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

inline void refcount_inc(refcount_t* r) { refcount_add(1, r); }

[[nodiscard]] inline bool refcount_add_not_zero(int i, refcount_t* r)
{
	int old = atomic_read(&r->refs);
	do {
		if (!old)
			return false;
	} while (!__atomic_compare_exchange_n(&r->refs.counter, &old, __refcount_sum(old, i), false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	return true;
}

[[nodiscard]] inline bool refcount_inc_not_zero(refcount_t* r) { return refcount_add_not_zero(1, r); }

// True when the caller dropped the last reference and must free the object.
[[nodiscard]] inline bool refcount_sub_and_test(int i, refcount_t* r)
{
	int old = __atomic_fetch_sub(&r->refs.counter, i, __ATOMIC_RELEASE);
	if (old == i) {
		// Order the free after every other holder's last access.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		return true;
	}
	if (unlikely(old < 0 || __refcount_sum(old, -i) < 0))
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
	return false;
}

[[nodiscard]] inline bool refcount_dec_and_test(refcount_t* r) { return refcount_sub_and_test(1, r); }

// A plain decrement must never drop the last reference.
inline void refcount_dec(refcount_t* r)
{
	if (unlikely(__atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELEASE) <= 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

[[nodiscard]] bool refcount_dec_if_one(refcount_t* r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t* r);

// Decrement; when the count reaches zero return true with the lock held,
// otherwise false with the lock not held.
[[nodiscard]] bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock_t* lock, unsigned long* flags);

// Plain atomic counters protected by a lock: the same contract, with the
// last decrement made under the lock only.
[[nodiscard]] bool _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);
[[nodiscard]] bool _atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags);

#define atomic_dec_and_lock(atomic, lock) ::tarvo::_atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) ::tarvo::_atomic_dec_and_lock_irqsave(atomic, lock, &(flags))

struct rcuref {
	atomic_t refcnt;
};

constexpr unsigned int RCUREF_ONEREF = 0x00000000u;
constexpr unsigned int RCUREF_MAXREF = 0x7fffffffu;
constexpr unsigned int RCUREF_SATURATED = 0xa0000000u;
constexpr unsigned int RCUREF_RELEASED = 0xc0000000u;
constexpr unsigned int RCUREF_DEAD = 0xe0000000u;
constexpr unsigned int RCUREF_NOREF = 0xffffffffu;

inline void rcuref_init(rcuref* ref, unsigned int cnt) { atomic_set(&ref->refcnt, cnt - 1); }

// References held, 0 once dead or saturated-and-unknown.
inline unsigned int rcuref_read(const rcuref* ref)
{
	unsigned int c = static_cast<unsigned int>(atomic_read(&ref->refcnt));
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

[[nodiscard]] bool rcuref_get_slowpath(rcuref* ref);
[[nodiscard]] bool rcuref_put_slowpath(rcuref* ref, unsigned int cnt);

// Must run under RCU read-side protection (the object may be dying).
[[nodiscard]] inline bool rcuref_get(rcuref* ref)
{
	int cnt = __atomic_add_fetch(&ref->refcnt.counter, 1, __ATOMIC_RELAXED);
	if (likely(cnt >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

// True when this dropped the last reference: the caller frees the object
// after a grace period.
[[nodiscard]] inline bool rcuref_put(rcuref* ref)
{
	int cnt = __atomic_sub_fetch(&ref->refcnt.counter, 1, __ATOMIC_RELEASE);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, static_cast<unsigned int>(cnt));
}

} // namespace tarvo
