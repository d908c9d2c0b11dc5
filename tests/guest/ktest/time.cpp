// The time base in the running kernel: the tick's rate against the CMOS
// clock (which QEMU runs on the host's clock), high-resolution mode, the
// wall clock read from the CMOS clock at start-up, timed sleeps and
// hrtimers, and log time stamps that advance.
#include <asm/rtc.h>
#include <tarvo/clockchips.h>
#include <tarvo/clocksource.h>
#include <tarvo/container_of.h>
#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/mc146818rtc.h>
#include <tarvo/moduleparam.h>
#include <tarvo/sched_clock.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

#include "ktest.h"

namespace tarvo {

namespace {

// "ktest_time_rtc_base=": the wall time (seconds) QEMU's CMOS clock started
// at ("-rtc base="), 0 when the case does not say.
unsigned long rtc_base;
core_param(ktest_time_rtc_base, rtc_base, ulong, 0444);

// The CMOS clock's seconds register, read outside an update.
int cmos_seconds()
{
	rtc_time tm;
	if (mc146818_get_time(&tm, 1000))
		return -1;
	return tm.tm_sec;
}

// Sleeps until the CMOS clock's next second begins.
void wait_cmos_second_edge()
{
	int start = cmos_seconds();
	while (cmos_seconds() == start)
		msleep(1);
}

} // namespace

KTEST(time_tick_rate)
{
	wait_cmos_second_edge();
	unsigned long j0 = READ_ONCE(jiffies);
	ktime_t t0 = ktime_get();
	for (int i = 0; i < 10; i++)
		wait_cmos_second_edge();
	unsigned long ticks = READ_ONCE(jiffies) - j0;
	s64 elapsed_ms = (ktime_get() - t0) / NSEC_PER_MSEC;
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	pr_info("time: %lu jiffies and %lld ms of monotonic time over 10 s of the CMOS clock, tick device %s, resolution %u ns, clock source %s\n",
		ticks, static_cast<long long>(elapsed_ms), dev ? dev->name : "none", hrtimer_resolution,
		clocksource_current_name());
	// 100 Hz and the clock source's rate: within 1-2% on an idle host;
	// several emulated machines at once on a loaded one stretch this, so
	// the bound is 5%.
	KEXPECT(ticks >= 950 && ticks <= 1050);
	KEXPECT(elapsed_ms >= 9500 && elapsed_ms <= 10500);
	KEXPECT(dev != nullptr);
}

KTEST(time_high_resolution)
{
	// The local APIC timer takes the tick, and the CPU switched to
	// high-resolution mode on it.
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	KEXPECT(dev && dev->name && !strcmp(dev->name, "lapic"));
	KEXPECT(hrtimer_resolution == 1);
	KEXPECT(tick_oneshot_active());
}

KTEST(time_wall_clock)
{
	timespec64 now;
	ktime_get_real_ts64(&now);
	s64 uptime = ktime_get_boottime() / NSEC_PER_SEC;
	timespec64 cmos;
	cmos_time_get(&cmos);
	pr_info("time: wall clock %lld, CMOS clock %lld, up %lld s\n", static_cast<long long>(now.tv_sec),
		static_cast<long long>(cmos.tv_sec), static_cast<long long>(uptime));
	// The CMOS clock and the wall clock agree within a second.
	KEXPECT(now.tv_sec - cmos.tv_sec <= 1 && cmos.tv_sec - now.tv_sec <= 1);
	// And the wall clock runs from where QEMU started the CMOS clock (the
	// firmware ran for a while before the kernel: at most a few minutes).
	if (rtc_base) {
		KEXPECT(now.tv_sec >= static_cast<s64>(rtc_base) + uptime);
		KEXPECT(now.tv_sec <= static_cast<s64>(rtc_base) + 300);
	}
}

KTEST(time_sleeps)
{
	ktime_t t0 = ktime_get();
	u64 stamp0 = local_clock();
	msleep(200);
	ktime_t slept = ktime_get() - t0;
	KEXPECT(slept >= 200 * NSEC_PER_MSEC);
	KEXPECT(slept < 400 * NSEC_PER_MSEC);
	// Log time stamps move with it.
	KEXPECT(local_clock() - stamp0 >= 200 * NSEC_PER_MSEC);

	t0 = ktime_get();
	long ret = hrtimer_nanosleep_ns(30 * NSEC_PER_MSEC, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	slept = ktime_get() - t0;
	KEXPECT(ret == 0);
	KEXPECT(slept >= 30 * NSEC_PER_MSEC);
	KEXPECT(slept < 200 * NSEC_PER_MSEC);
	pr_info("time: msleep(200) and a 30 ms hrtimer sleep done\n");
}

namespace {

struct fired_record {
	hrtimer timer;
	ktime_t fired_at;
	int count;
};

hrtimer_restart record_fire(hrtimer* t)
{
	fired_record* r = container_of(t, fired_record, timer);
	r->fired_at = ktime_get();
	r->count++;
	return HRTIMER_NORESTART;
}

struct wheel_record {
	timer_list timer;
	unsigned long fired_jiffies;
};

void wheel_fire(timer_list* t)
{
	wheel_record* r = container_of(t, wheel_record, timer);
	r->fired_jiffies = READ_ONCE(jiffies);
}

} // namespace

KTEST(time_timers)
{
	fired_record r{};
	hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	r.timer.function = record_fire;
	ktime_t start = ktime_get();
	hrtimer_start(&r.timer, 15 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	msleep(100);
	KEXPECT(r.count == 1);
	KEXPECT(r.fired_at - start >= 15 * NSEC_PER_MSEC);
	KEXPECT(hrtimer_try_to_cancel(&r.timer) == 0);

	wheel_record w{};
	timer_setup(&w.timer, wheel_fire, 0);
	unsigned long armed = READ_ONCE(jiffies);
	(void)mod_timer(&w.timer, armed + 5);
	msleep(150);
	KEXPECT(w.fired_jiffies >= armed + 5);
	KEXPECT(w.fired_jiffies <= armed + 7);
	KEXPECT(!timer_pending(&w.timer));
}

} // namespace tarvo
