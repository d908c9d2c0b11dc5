// The tick counter and the conversions between ticks and other units.
//
// HZ is 100: one jiffy is 10 ms. `jiffies` is one 64-bit word (also known
// as `jiffies_64`), advanced by the tick under the jiffies lock; it starts
// at INITIAL_JIFFIES so that its low 32 bits wrap 300 s after boot. Two
// jiffies values are compared only through the signed difference (the
// time_after family), so wrap-around is harmless.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/time64.h>

namespace tarvo {

constexpr unsigned long HZ = 100;
constexpr unsigned long USER_HZ = 100;
constexpr long TICK_NSEC = NSEC_PER_SEC / static_cast<long>(HZ); // 10,000,000
constexpr unsigned long TICK_USEC = USEC_PER_SEC / HZ;
constexpr unsigned long INITIAL_JIFFIES = 0xffff8ad0UL; // 2^32 - 300 * HZ
// The longest timeout any conversion returns; sleeps take it as unbounded.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffffffffffeUL;

extern unsigned long jiffies;
extern u64 jiffies_64; // the same word

[[nodiscard]] inline u64 get_jiffies_64() { return READ_ONCE(jiffies); }

[[nodiscard]] constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
[[nodiscard]] constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
[[nodiscard]] constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
[[nodiscard]] constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
// a lies in [b, c].
[[nodiscard]] constexpr bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
	return time_after_eq(a, b) && time_before_eq(a, c);
}
[[nodiscard]] inline bool time_is_before_jiffies(unsigned long a) { return time_after(READ_ONCE(jiffies), a); }
[[nodiscard]] inline bool time_is_after_jiffies(unsigned long a) { return time_before(READ_ONCE(jiffies), a); }

[[nodiscard]] unsigned int jiffies_to_msecs(unsigned long j);
[[nodiscard]] unsigned int jiffies_to_usecs(unsigned long j);
// Any partial jiffy counts as a whole one; out of range gives MAX_JIFFY_OFFSET.
[[nodiscard]] unsigned long __msecs_to_jiffies(unsigned int m);
[[nodiscard]] unsigned long __usecs_to_jiffies(unsigned int u);
[[nodiscard]] inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
[[nodiscard]] inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
// Rounds up to the next whole jiffy.
[[nodiscard]] unsigned long timespec64_to_jiffies(const timespec64* value);
void jiffies_to_timespec64(unsigned long j, timespec64* value);
// User clock ticks run at the same 100 Hz.
[[nodiscard]] constexpr long jiffies_to_clock_t(unsigned long x) { return static_cast<long>(x); }
[[nodiscard]] constexpr unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
[[nodiscard]] constexpr u64 jiffies_64_to_clock_t(u64 x) { return x; }
[[nodiscard]] u64 jiffies64_to_nsecs(u64 j);
[[nodiscard]] u64 jiffies64_to_msecs(u64 j);
// Truncating.
[[nodiscard]] u64 nsecs_to_jiffies64(u64 n);
[[nodiscard]] unsigned long nsecs_to_jiffies(u64 n);
[[nodiscard]] constexpr unsigned long jiffies_from_nsecs(u64 n) { return static_cast<unsigned long>(n / TICK_NSEC); }

} // namespace tarvo
