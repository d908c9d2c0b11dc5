// Conversions between jiffies, clock ticks, nanoseconds and timespec64, and
// the saturating time arithmetic. HZ is 100, so the jiffy conversions are
// exact multiplications and rounded-up divisions by 10 ms.
#include <tarvo/jiffies.h>
#include <tarvo/ktime.h>

namespace tarvo {

static_assert(HZ == 100 && TICK_NSEC == 10000000, "the conversions below assume a 100 Hz tick");

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ)); }

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (USEC_PER_SEC / HZ)); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
	if (static_cast<int>(m) < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	// The largest count whose rounded-up quotient still fits the 32-bit sum.
	constexpr unsigned int usecs_max = 4294947296U;
	if (u > usecs_max)
		return MAX_JIFFY_OFFSET;
	return (static_cast<unsigned long>(u) + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

// sec * HZ + nsec / TICK_NSEC in fixed point: 3,355,443,200 is HZ << 25 and
// 1,801,439,851 is 2^54 / TICK_NSEC rounded up.
unsigned long timespec64_to_jiffies(const timespec64* value)
{
	constexpr u64 sec_limit = 2748779067ULL;
	u64 sec = static_cast<u64>(value->tv_sec);
	u64 nsec = static_cast<u64>(value->tv_nsec);
	if (sec > sec_limit) {
		sec = sec_limit + 1;
		nsec = 0;
	} else {
		nsec += TICK_NSEC - 1;
	}
	return static_cast<unsigned long>((sec * 3355443200ULL + ((nsec * 1801439851ULL) >> 29)) >> 25);
}

void jiffies_to_timespec64(unsigned long j, timespec64* value)
{
	u64 nsec = static_cast<u64>(j) * TICK_NSEC;
	value->tv_sec = static_cast<time64_t>(nsec / NSEC_PER_SEC);
	value->tv_nsec = static_cast<long>(nsec % NSEC_PER_SEC);
}

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }

u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }

unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }

timespec64 ns_to_timespec64(s64 nsec)
{
	if (nsec == 0)
		return timespec64{ 0, 0 };
	// C division truncates towards zero: floor it for negative times so
	// the nanoseconds stay within 0 .. NSEC_PER_SEC - 1.
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	return timespec64{ sec, static_cast<long>(rem) };
}

kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	timespec64 ts = ns_to_timespec64(nsec);
	return kernel_old_timeval{ ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
}

void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = static_cast<long>(nsec);
}

timespec64 ktime_add_safe_pair(const timespec64& a, const timespec64& b)
{
	// Unsigned, so that the overflow this detects is not undefined.
	u64 sec = static_cast<u64>(a.tv_sec) + static_cast<u64>(b.tv_sec);
	s64 nsec = static_cast<s64>(a.tv_nsec) + b.tv_nsec;
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec++;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec--;
	}
	timespec64 res{ static_cast<time64_t>(sec), static_cast<long>(nsec) };
	time64_t larger = a.tv_sec > b.tv_sec ? a.tv_sec : b.tv_sec;
	if (res.tv_sec < larger) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

} // namespace tarvo
