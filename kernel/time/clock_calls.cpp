// The clock and time-of-day system calls: reading, setting and sleeping on
// a clock by id, and the classic time, gettimeofday and settimeofday.
// Clocks without a table here (the CPU-time, alarm and descriptor clocks)
// answer -EINVAL, as an invalid id does.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/ktime.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/syscalls.h>
#include <tarvo/time64.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

namespace {

// The user layouts: seconds and nanoseconds (or microseconds), 64-bit each.
struct user_timespec {
	s64 sec, nsec;
};
struct user_timeval {
	s64 sec, usec;
};
struct user_timezone {
	s32 minuteswest, dsttime;
};

enum class clock_kind { invalid, hrtimer_clock, raw, coarse_real, coarse_mono };

clock_kind kind_of(clockid_t id)
{
	switch (id) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
	case CLOCK_BOOTTIME:
	case CLOCK_TAI:
		return clock_kind::hrtimer_clock;
	case CLOCK_MONOTONIC_RAW:
		return clock_kind::raw;
	case CLOCK_REALTIME_COARSE:
		return clock_kind::coarse_real;
	case CLOCK_MONOTONIC_COARSE:
		return clock_kind::coarse_mono;
	default:
		return clock_kind::invalid;
	}
}

ktime_t clock_now(clockid_t id)
{
	switch (id) {
	case CLOCK_REALTIME:
		return ktime_get_real();
	case CLOCK_BOOTTIME:
		return ktime_get_boottime();
	case CLOCK_TAI:
		return ktime_get_clocktai();
	case CLOCK_MONOTONIC_RAW:
		return ktime_get_raw();
	case CLOCK_REALTIME_COARSE:
		return ktime_get_coarse_with_offset(TK_OFFS_REAL);
	case CLOCK_MONOTONIC_COARSE: {
		timespec64 ts;
		ktime_get_coarse_ts64(&ts);
		return timespec64_to_ns(ts);
	}
	default:
		return ktime_get();
	}
}

int put_timespec(void* uptr, ktime_t t)
{
	const timespec64 ts = ktime_to_timespec64(t);
	const user_timespec out = {ts.tv_sec, ts.tv_nsec};
	return copy_to_user(uptr, &out, sizeof(out)) ? -EFAULT : 0;
}

int get_timespec(const void* uptr, timespec64* ts)
{
	user_timespec in;
	if (copy_from_user(&in, uptr, sizeof(in)))
		return -EFAULT;
	ts->tv_sec = in.sec;
	ts->tv_nsec = in.nsec;
	return 0;
}

constexpr unsigned long TIMER_ABSTIME = 1;

// A sleep interrupted by a signal goes on from here with the same end.
long clock_sleep_restart(restart_record* r);

long clock_sleep_until(clockid_t id, ktime_t end, bool relative, void* remaining)
{
	const long ret = hrtimer_nanosleep_ns(end, HRTIMER_MODE_ABS, id);
	if (ret != -ERESTARTNOHAND)
		return ret;
	if (!relative)
		return -ERESTARTNOHAND; // an absolute sleep simply starts again
	if (remaining) {
		ktime_t left = end - clock_now(id);
		if (put_timespec(remaining, left > 0 ? left : 0))
			return -EFAULT;
	}
	restart_record* r = &get_current()->sig.restart;
	r->fn = clock_sleep_restart;
	r->args[0] = static_cast<u64>(id);
	r->args[1] = static_cast<u64>(end);
	r->args[2] = reinterpret_cast<u64>(remaining);
	return -ERESTART_RESTARTBLOCK;
}

long clock_sleep_restart(restart_record* r)
{
	return clock_sleep_until(static_cast<clockid_t>(r->args[0]), static_cast<ktime_t>(r->args[1]), true,
				 reinterpret_cast<void*>(r->args[2]));
}

long clock_sleep(clockid_t id, unsigned long flags, const void* request, void* remaining)
{
	timespec64 req;
	if (int err = get_timespec(request, &req))
		return err;
	if (!timespec64_valid(req))
		return -EINVAL;
	const bool absolute = flags & TIMER_ABSTIME;
	// A relative sleep on the wall clock lasts as long as asked even when
	// the wall clock is set meanwhile: it runs on the monotonic clock.
	if (!absolute && id == CLOCK_REALTIME)
		id = CLOCK_MONOTONIC;
	const ktime_t t = timespec64_to_ns(req);
	const ktime_t end = absolute ? t : ktime_add_safe(clock_now(id), t);
	return clock_sleep_until(id, end, !absolute, remaining);
}

} // namespace

long sys_clock_gettime(pt_regs* regs)
{
	const auto id = static_cast<clockid_t>(regs->di);
	if (kind_of(id) == clock_kind::invalid)
		return -EINVAL;
	return put_timespec(reinterpret_cast<void*>(regs->si), clock_now(id));
}

long sys_clock_getres(pt_regs* regs)
{
	const auto id = static_cast<clockid_t>(regs->di);
	const clock_kind kind = kind_of(id);
	if (kind == clock_kind::invalid)
		return -EINVAL;
	if (!regs->si)
		return 0;
	const ktime_t res = kind == clock_kind::coarse_real || kind == clock_kind::coarse_mono
				    ? static_cast<ktime_t>(TICK_NSEC)
				    : static_cast<ktime_t>(hrtimer_resolution);
	return put_timespec(reinterpret_cast<void*>(regs->si), res);
}

long sys_clock_settime(pt_regs* regs)
{
	const auto id = static_cast<clockid_t>(regs->di);
	if (id != CLOCK_REALTIME)
		return -EINVAL; // the only clock that may be set
	timespec64 ts;
	if (int err = get_timespec(reinterpret_cast<const void*>(regs->si), &ts))
		return err;
	if (int err = cap_rule_settime())
		return err;
	return do_settimeofday64(&ts);
}

long sys_clock_nanosleep(pt_regs* regs)
{
	const auto id = static_cast<clockid_t>(regs->di);
	// A thread's CPU-time clock cannot be slept on.
	if (id == CLOCK_THREAD_CPUTIME_ID)
		return -EOPNOTSUPP;
	if (kind_of(id) == clock_kind::invalid)
		return -EINVAL;
	if (kind_of(id) != clock_kind::hrtimer_clock)
		return -EOPNOTSUPP;
	return clock_sleep(id, regs->si, reinterpret_cast<const void*>(regs->dx), reinterpret_cast<void*>(regs->r10));
}

long sys_nanosleep(pt_regs* regs)
{
	return clock_sleep(CLOCK_MONOTONIC, 0, reinterpret_cast<const void*>(regs->di), reinterpret_cast<void*>(regs->si));
}

// --- Time of day -----------------------------------------------------------------------

// The time zone the system was told (minutes west, daylight-saving type).
user_timezone sys_tz;

long sys_time(pt_regs* regs)
{
	const s64 now = ktime_get_real_seconds();
	if (regs->di && copy_to_user(reinterpret_cast<void*>(regs->di), &now, sizeof(now)))
		return -EFAULT;
	return now;
}

long sys_gettimeofday(pt_regs* regs)
{
	if (regs->di) {
		timespec64 ts;
		ktime_get_real_ts64(&ts);
		const user_timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
		if (copy_to_user(reinterpret_cast<void*>(regs->di), &tv, sizeof(tv)))
			return -EFAULT;
	}
	if (regs->si && copy_to_user(reinterpret_cast<void*>(regs->si), &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

long sys_settimeofday(pt_regs* regs)
{
	timespec64 ts;
	user_timezone tz;
	const bool has_tv = regs->di, has_tz = regs->si;
	if (has_tv) {
		user_timeval tv;
		if (copy_from_user(&tv, reinterpret_cast<const void*>(regs->di), sizeof(tv)))
			return -EFAULT;
		if (tv.usec < 0 || tv.usec >= 1000000)
			return -EINVAL;
		ts = {tv.sec, tv.usec * 1000};
	}
	if (has_tz && copy_from_user(&tz, reinterpret_cast<const void*>(regs->si), sizeof(tz)))
		return -EFAULT;
	if (has_tv && (ts.tv_sec < 0 || ts.tv_sec > 8277292035LL))
		return -EINVAL;
	if (int err = cap_rule_settime())
		return err;
	if (has_tz) {
		if (tz.minuteswest < -900 || tz.minuteswest > 900)
			return -EINVAL;
		static bool first_zone = true;
		sys_tz = tz;
		// A clock kept in local time is moved to universal time once.
		if (first_zone && !has_tv)
			tk_warp_clock();
		first_zone = false;
	}
	return has_tv ? do_settimeofday64(&ts) : 0;
}

} // namespace tarvo
