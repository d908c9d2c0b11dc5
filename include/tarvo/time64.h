// Time units and the records that carry time: seconds and nanoseconds
// (timespec64 and its old 32-bit forms), broken-down calendar time, and the
// conversions between them.
//
// Records with a fixed user layout (timespec64, the old 32-bit forms and the
// interval pairs) are copied to and from user memory only through the
// get_/put_ helpers below, each 0 or -EFAULT.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using time64_t = s64;
using timeu64_t = u64;

constexpr long MSEC_PER_SEC = 1000L;
constexpr long USEC_PER_MSEC = 1000L;
constexpr long NSEC_PER_USEC = 1000L;
constexpr long NSEC_PER_MSEC = 1000000L;
constexpr long USEC_PER_SEC = 1000000L;
constexpr long NSEC_PER_SEC = 1000000000L;
constexpr u64 PSEC_PER_SEC = 1000000000000ULL;
constexpr u64 FSEC_PER_SEC = 1000000000000000ULL;

// Clock ids of the clock system calls and timers. These are user ABI
// values; a host C library that the test builds include defines the same
// names as macros with the same values, and those are used then.
using clockid_t = int;
#ifndef CLOCK_REALTIME
constexpr clockid_t CLOCK_REALTIME = 0;
constexpr clockid_t CLOCK_MONOTONIC = 1;
constexpr clockid_t CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr clockid_t CLOCK_THREAD_CPUTIME_ID = 3;
constexpr clockid_t CLOCK_MONOTONIC_RAW = 4;
constexpr clockid_t CLOCK_REALTIME_COARSE = 5;
constexpr clockid_t CLOCK_MONOTONIC_COARSE = 6;
constexpr clockid_t CLOCK_BOOTTIME = 7;
constexpr clockid_t CLOCK_REALTIME_ALARM = 8;
constexpr clockid_t CLOCK_BOOTTIME_ALARM = 9;
constexpr clockid_t CLOCK_TAI = 11;
#endif

constexpr time64_t TIME64_MAX = 0x7fffffffffffffffLL;
constexpr time64_t TIME64_MIN = -TIME64_MAX - 1;

// Normalised when 0 <= tv_nsec < NSEC_PER_SEC.
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	timespec64 it_interval;
	timespec64 it_value;
};

// The old 32-bit user forms.
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};

struct old_itimerspec32 {
	old_timespec32 it_interval;
	old_timespec32 it_value;
};

struct kernel_old_timeval {
	s64 tv_sec;
	long tv_usec;
};

// Broken-down calendar time: month 0-11, year counted from 1900, day of the
// week 0 = Sunday, day of the year 0-365.
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	long tm_year;
	int tm_wday;
	int tm_yday;
};

[[nodiscard]] inline bool timespec64_equal(const timespec64& a, const timespec64& b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Negative, zero or positive as a is before, equal to or after b.
[[nodiscard]] inline int timespec64_compare(const timespec64& a, const timespec64& b)
{
	if (a.tv_sec != b.tv_sec)
		return a.tv_sec < b.tv_sec ? -1 : 1;
	if (a.tv_nsec != b.tv_nsec)
		return a.tv_nsec < b.tv_nsec ? -1 : 1;
	return 0;
}

// A value that may be stored as a time at all: normalised, not negative.
[[nodiscard]] inline bool timespec64_valid(const timespec64& ts)
{
	return ts.tv_sec >= 0 && static_cast<unsigned long>(ts.tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}

[[nodiscard]] inline s64 timespec64_to_ns(const timespec64& ts)
{
	// Seconds that would overflow saturate at the largest ktime value.
	constexpr s64 sec_max = 0x7fffffffffffffffLL / NSEC_PER_SEC;
	if (ts.tv_sec >= sec_max)
		return 0x7fffffffffffffffLL;
	if (ts.tv_sec <= -sec_max)
		return -0x7fffffffffffffffLL - 1;
	return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// Stores sec and nsec after moving whole seconds between them until
// 0 <= nsec < NSEC_PER_SEC.
void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec);

[[nodiscard]] inline timespec64 timespec64_add(const timespec64& a, const timespec64& b)
{
	timespec64 sum;
	set_normalized_timespec64(&sum, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	return sum;
}

[[nodiscard]] inline timespec64 timespec64_sub(const timespec64& a, const timespec64& b)
{
	timespec64 diff;
	set_normalized_timespec64(&diff, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
	return diff;
}

// Adds ns (any amount) to a normalised time.
inline void timespec64_add_ns(timespec64* ts, u64 ns)
{
	ts->tv_sec += static_cast<time64_t>((static_cast<u64>(ts->tv_nsec) + ns) / NSEC_PER_SEC);
	ts->tv_nsec = static_cast<long>((static_cast<u64>(ts->tv_nsec) + ns) % NSEC_PER_SEC);
}

// Normalised; negative times round the seconds towards minus infinity.
[[nodiscard]] timespec64 ns_to_timespec64(s64 nsec);
[[nodiscard]] kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);

// a + b normalised; {TIME64_MAX, 0} when the seconds overflow.
[[nodiscard]] timespec64 ktime_add_safe_pair(const timespec64& a, const timespec64& b);

// Seconds since 1970-01-01 00:00:00 UTC of a Gregorian date (mon 1-12).
[[nodiscard]] time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
				unsigned int min, unsigned int sec);

// Breaks totalsecs + offset (seconds) into calendar fields.
void time64_to_tm(time64_t totalsecs, int offset, tm* result);

// Copies to and from user memory; 0 or -EFAULT, and a failed read leaves
// the kernel-side record unchanged.
[[nodiscard]] int get_timespec64(timespec64* ts, const void* uts);
[[nodiscard]] int put_timespec64(const timespec64* ts, void* uts);
[[nodiscard]] int get_itimerspec64(itimerspec64* it, const void* uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64* it, void* uit);
[[nodiscard]] int get_old_timespec32(timespec64* ts, const void* uts);
[[nodiscard]] int put_old_timespec32(const timespec64* ts, void* uts);
[[nodiscard]] int get_old_itimerspec32(itimerspec64* it, const void* uit);
[[nodiscard]] int put_old_itimerspec32(const itimerspec64* it, void* uit);

} // namespace tarvo
