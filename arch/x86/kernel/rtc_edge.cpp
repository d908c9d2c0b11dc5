// The wall clock set on the CMOS clock's second edge.
//
// The CMOS clock counts whole seconds: the wall time read from it at
// start-up is behind by the part of the second already gone (up to 1 s),
// plus whatever the jiffies clock source missed while interrupts were off
// before a continuous clock source took over. Late in start-up, when one
// has, a timer looks at the seconds register once a tick; when the second
// changes, the wall clock is set to it, half the gap between the two looks
// after the edge (at most half a tick off).
#include <asm/rtc.h>
#include <asm/x86_init.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/mc146818rtc.h>
#include <tarvo/time64.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

namespace tarvo {

namespace {

// Longer than a second without a change: the clock does not run.
constexpr unsigned int EDGE_MAX_LOOKS = 2 * HZ + 2;

// Zero-initialised: no look yet.
struct edge_watch {
	timer_list timer;
	unsigned int looks;	// looks so far
	int seconds;		// the seconds register at the previous look
	ktime_t looked_at;	// monotonic time of the previous look
};

edge_watch watch;

void note_seconds(unsigned char seconds, void* param) { *static_cast<int*>(param) = seconds; }

// The raw seconds register outside an update, or -1.
int cmos_seconds_now()
{
	int seconds = -1;
	if (!mc146818_avoid_UIP(note_seconds, 10, &seconds))
		return -1;
	return seconds;
}

void set_wall_clock_at_edge(ktime_t previous_look, ktime_t this_look)
{
	timespec64 cmos;
	cmos_time_get(&cmos);
	if (cmos.tv_sec <= 0)
		return;
	// The edge lies between the two looks: take their middle.
	s64 since_edge = (ktime_get() - previous_look) - (this_look - previous_look) / 2;
	timespec64 now = timespec64_add(cmos, ns_to_timespec64(since_edge));
	// From the timer's softirq: the setting and the high-resolution
	// timers' re-check take only spin locks.
	(void)do_settimeofday64(&now);
}

void edge_look(timer_list*)
{
	ktime_t now = ktime_get();
	int seconds = cmos_seconds_now();
	if (seconds < 0 || ++watch.looks > EDGE_MAX_LOOKS)
		return;
	if (watch.looks > 1 && seconds != watch.seconds) {
		set_wall_clock_at_edge(watch.looked_at, now);
		return;
	}
	watch.seconds = seconds;
	watch.looked_at = now;
	(void)mod_timer(&watch.timer, jiffies + 1);
}

int cmos_edge_watch_start()
{
	// Only a wall clock that came from this CMOS clock.
	if (x86_platform.get_wallclock && x86_platform.get_wallclock != cmos_time_get)
		return 0;
	timer_setup(&watch.timer, edge_look, 0);
	(void)mod_timer(&watch.timer, jiffies + 1);
	return 0;
}

} // namespace

late_initcall(cmos_edge_watch_start);

} // namespace tarvo
