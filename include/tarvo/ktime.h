// ktime: a signed 64-bit count of nanoseconds, the unit of every clock
// reading and timer expiry. Sums that may overflow go through
// ktime_add_safe, which saturates at KTIME_MAX.
#pragma once

#include <tarvo/time64.h>

namespace tarvo {

using ktime_t = s64;

constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL;
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC; // 9223372036

[[nodiscard]] constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}

[[nodiscard]] constexpr ktime_t ns_to_ktime(u64 ns) { return static_cast<ktime_t>(ns); }
[[nodiscard]] constexpr ktime_t ms_to_ktime(u64 ms) { return static_cast<ktime_t>(ms * NSEC_PER_MSEC); }
[[nodiscard]] constexpr ktime_t us_to_ktime(u64 us) { return static_cast<ktime_t>(us * NSEC_PER_USEC); }
[[nodiscard]] constexpr s64 ktime_to_ns(ktime_t kt) { return kt; }
[[nodiscard]] constexpr s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
[[nodiscard]] constexpr s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }

[[nodiscard]] constexpr ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + static_cast<s64>(ns); }
[[nodiscard]] constexpr ktime_t ktime_sub_ns(ktime_t kt, u64 ns) { return kt - static_cast<s64>(ns); }
[[nodiscard]] constexpr s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return ktime_to_us(later - earlier); }
[[nodiscard]] constexpr s64 ktime_ms_delta(ktime_t later, ktime_t earlier) { return ktime_to_ms(later - earlier); }

[[nodiscard]] constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
[[nodiscard]] constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }

// a + b; KTIME_MAX when the sum falls below the larger of a and b (below 0
// when b is negative), that is when it overflowed.
[[nodiscard]] constexpr ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	ktime_t sum = static_cast<ktime_t>(static_cast<u64>(a) + static_cast<u64>(b));
	ktime_t floor = b < 0 ? 0 : (a > b ? a : b);
	return sum < floor ? KTIME_MAX : sum;
}

[[nodiscard]] inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
[[nodiscard]] inline ktime_t timespec64_to_ktime(const timespec64& ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }

} // namespace tarvo
