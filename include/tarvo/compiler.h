// Compiler attributes and access helpers shared by all kernel code.
#pragma once

#include <tarvo/types.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __maybe_unused __attribute__((unused))

// Start-up code and data: freed once the system is running.
#define __init __section(".init.text") __attribute__((cold))
#define __initdata __section(".init.data")

#define barrier() __asm__ __volatile__("" ::: "memory")

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace tarvo {

// One untorn access that the compiler may neither merge, split nor repeat.
// A relaxed atomic access is the same single move on x86, and tells the
// host build's ThreadSanitizer that the race is intended.
template <typename T>
__always_inline T READ_ONCE(const T& x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T, typename V>
__always_inline void WRITE_ONCE(T& x, V v)
{
	__atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}

} // namespace tarvo
