// Atomic integers and memory-ordering helpers.
//
// Built on the compiler's atomic built-ins, which give the same code the x86
// instructions would and let ThreadSanitizer see the orderings in host tests.
// Read and set are plain untorn accesses; the read-modify-write operations
// and everything that returns a value are fully ordered.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

struct atomic_t {
	int counter;
};

struct atomic64_t {
	s64 counter;
};

using atomic_long_t = atomic64_t;

#define ATOMIC_INIT(i) { (i) }

__always_inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void smp_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
__always_inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }
__always_inline void smp_mb__before_atomic() { barrier(); }
__always_inline void smp_mb__after_atomic() { barrier(); }

template <typename T>
__always_inline T smp_load_acquire(const T* p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
__always_inline void smp_store_release(T* p, V v)
{
	__atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}

// The operations below are written once for both widths.
template <typename A>
concept atomic_record = requires(A a) { a.counter; };

template <atomic_record A>
__always_inline auto atomic_read(const A* v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}

template <atomic_record A, typename V>
__always_inline void atomic_set(A* v, V i)
{
	__atomic_store_n(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_RELAXED);
}

template <atomic_record A>
__always_inline auto atomic_read_acquire(const A* v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE);
}

template <atomic_record A, typename V>
__always_inline void atomic_set_release(A* v, V i)
{
	__atomic_store_n(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_RELEASE);
}

template <atomic_record A, typename V>
__always_inline auto atomic_fetch_add(V i, A* v)
{
	return __atomic_fetch_add(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_SEQ_CST);
}

template <atomic_record A, typename V>
__always_inline auto atomic_fetch_sub(V i, A* v)
{
	return __atomic_fetch_sub(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_SEQ_CST);
}

template <atomic_record A, typename V>
__always_inline auto atomic_add_return(V i, A* v)
{
	return __atomic_add_fetch(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_SEQ_CST);
}

template <atomic_record A, typename V>
__always_inline auto atomic_sub_return(V i, A* v)
{
	return __atomic_sub_fetch(&v->counter, static_cast<decltype(v->counter)>(i), __ATOMIC_SEQ_CST);
}

template <atomic_record A, typename V>
__always_inline void atomic_add(V i, A* v) { (void)atomic_fetch_add(i, v); }

template <atomic_record A, typename V>
__always_inline void atomic_sub(V i, A* v) { (void)atomic_fetch_sub(i, v); }

template <atomic_record A>
__always_inline void atomic_inc(A* v) { atomic_add(1, v); }

template <atomic_record A>
__always_inline void atomic_dec(A* v) { atomic_sub(1, v); }

template <atomic_record A>
__always_inline auto atomic_inc_return(A* v) { return atomic_add_return(1, v); }

template <atomic_record A>
__always_inline auto atomic_dec_return(A* v) { return atomic_sub_return(1, v); }

template <atomic_record A>
[[nodiscard]] __always_inline bool atomic_dec_and_test(A* v) { return atomic_sub_return(1, v) == 0; }

template <atomic_record A>
[[nodiscard]] __always_inline bool atomic_inc_and_test(A* v) { return atomic_add_return(1, v) == 0; }

template <atomic_record A, typename V>
__always_inline auto atomic_xchg(A* v, V n)
{
	return __atomic_exchange_n(&v->counter, static_cast<decltype(v->counter)>(n), __ATOMIC_SEQ_CST);
}

// On failure *old is updated with the value found, ready for the next try.
template <atomic_record A, typename O, typename V>
[[nodiscard]] __always_inline bool atomic_try_cmpxchg(A* v, O* old, V n)
{
	return __atomic_compare_exchange_n(&v->counter, old, static_cast<decltype(v->counter)>(n), false,
					   __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

template <atomic_record A, typename O, typename V>
__always_inline auto atomic_cmpxchg(A* v, O old, V n)
{
	decltype(v->counter) expected = static_cast<decltype(v->counter)>(old);
	(void)__atomic_compare_exchange_n(&v->counter, &expected, static_cast<decltype(v->counter)>(n), false,
					  __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	return expected;
}

// Adds a to v unless v was u; returns the value found.
template <atomic_record A, typename V>
__always_inline auto atomic_fetch_add_unless(A* v, V a, V u)
{
	auto c = atomic_read(v);
	do {
		if (unlikely(c == static_cast<decltype(c)>(u)))
			break;
	} while (!atomic_try_cmpxchg(v, &c, c + a));
	return c;
}

template <atomic_record A>
[[nodiscard]] __always_inline bool atomic_inc_not_zero(A* v)
{
	return atomic_fetch_add_unless(v, 1, 0) != 0;
}

// Plain words used as atomics (flags, pointers).
template <typename T>
__always_inline T xchg(T* p, T v)
{
	return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

template <typename T>
__always_inline T cmpxchg(T* p, T old, T n)
{
	(void)__atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	return old;
}

template <typename T>
[[nodiscard]] __always_inline bool try_cmpxchg(T* p, T* old, T n)
{
	return __atomic_compare_exchange_n(p, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

} // namespace tarvo
