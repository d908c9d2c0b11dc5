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
#include <tarvo/preempt.h>
#include <tarvo/sched_clock.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

#include "ktest.h"

namespace tarvo {

namespace {

// The CMOS clock's seconds register, read outside an update.
int cmos_seconds()
{
	rtc_time tm;
	if (mc146818_get_time(&tm, 1000))
		return -1;
	return tm.tm_sec;
}

// Sleeps until the CMOS clock's next second begins (found up to two ticks
// late).
void wait_cmos_second_edge()
{
	int start = cmos_seconds();
	while (cmos_seconds() == start)
		msleep(1);
}

// Sleeps through the current second of the CMOS clock, then waits for the
// next one without sleeping: returns right at its edge.
void find_cmos_second_edge()
{
	wait_cmos_second_edge();
	int start = cmos_seconds();
	while (cmos_seconds() == start)
		cpu_relax();
}

} // namespace

KTEST(time_tick_rate)
{
	// Ticks lost while interrupts were off at start-up are counted at once
	// when the CPU switches to high-resolution mode (the clock source tells
	// how many passed): the measurement starts after that switch.
	for (int i = 0; i < 500 && !tick_oneshot_active(); i++)
		msleep(10);
	KEXPECT(tick_oneshot_active());
	find_cmos_second_edge();
	unsigned long j0 = READ_ONCE(jiffies);
	ktime_t t0 = ktime_get();
	for (int i = 0; i < 8; i++)
		wait_cmos_second_edge();
	find_cmos_second_edge();
	unsigned long ticks = READ_ONCE(jiffies) - j0;
	s64 elapsed_ms = (ktime_get() - t0) / NSEC_PER_MSEC;
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	pr_info("time: %lu jiffies and %lld ms of monotonic time over 10 s of the CMOS clock, tick device %s, resolution %u ns, clock source %s\n",
		ticks, static_cast<long long>(elapsed_ms), dev ? dev->name : "none", hrtimer_resolution,
		clocksource_current_name());
	// 100 Hz on the clock source's time: the TSC, refined against the HPET
	// or PM timer over a second, counts within 1% (the refinement's
	// acceptance) and the HPET exactly. Both edges are found without
	// sleeping: only the host's scheduling of the emulator moves them, by
	// milliseconds, tens of them when it is loaded.
	KEXPECT(ticks >= 990 && ticks <= 1010);
	KEXPECT(elapsed_ms >= 9900 && elapsed_ms <= 10100);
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
	// Start-up sets the wall clock on the CMOS clock's second edge, within
	// a second of start-up: two edges later that has happened. The wall
	// clock is read right at the next edge.
	wait_cmos_second_edge();
	find_cmos_second_edge();
	timespec64 wall;
	ktime_get_real_ts64(&wall);
	timespec64 cmos;
	cmos_time_get(&cmos);
	s64 off_ns = timespec64_to_ns(wall) - timespec64_to_ns(cmos);
	pr_info("time: at the CMOS clock's second %lld the wall clock reads %lld.%09ld (%lld us off)\n",
		static_cast<long long>(cmos.tv_sec), static_cast<long long>(wall.tv_sec), wall.tv_nsec,
		static_cast<long long>(off_ns / NSEC_PER_USEC));
	// Half the gap between two looks at the seconds register: 5 ms on an
	// idle host; a loaded one delays the looks, so the bound is 100 ms.
	KEXPECT(off_ns > -100 * NSEC_PER_MSEC && off_ns < 100 * NSEC_PER_MSEC);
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

namespace {

struct clock_step_record {
	timer_list timer;
	s64 step_ns;
	bool atomic_seen;
	bool stepped;
};

// Steps the wall clock from a timer, as the CMOS edge watch does.
void step_clock_from_timer(timer_list* t)
{
	clock_step_record* r = container_of(t, clock_step_record, timer);
	r->atomic_seen = !preemptible();
	timespec64 ts = ns_to_timespec64(ktime_get_real() + r->step_ns);
	WRITE_ONCE(r->stepped, do_settimeofday64(&ts) == 0);
}

} // namespace

// Setting the clock from a timer may not sleep: the realtime timers it
// makes due are still re-examined (later, by a worker) and fire.
KTEST(time_clock_set_from_timer)
{
	constexpr s64 step = 20 * NSEC_PER_SEC;
	fired_record r{};
	hrtimer_init(&r.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	r.timer.function = record_fire;
	hrtimer_start(&r.timer, ktime_get_real() + step / 2, HRTIMER_MODE_ABS);

	clock_step_record c{};
	c.step_ns = step;
	timer_setup(&c.timer, step_clock_from_timer, 0);
	(void)mod_timer(&c.timer, jiffies + 1);
	ktime_t start = ktime_get();
	for (int i = 0; i < 50 && !r.count; i++)
		msleep(10);
	KEXPECT(READ_ONCE(c.stepped));
	KEXPECT(c.atomic_seen);
	KEXPECT(r.count == 1);
	KEXPECT(ktime_get() - start < 400 * NSEC_PER_MSEC);
	(void)hrtimer_cancel(&r.timer);

	timespec64 back = ns_to_timespec64(ktime_get_real() - step);
	KEXPECT(do_settimeofday64(&back) == 0);
}

} // namespace tarvo
