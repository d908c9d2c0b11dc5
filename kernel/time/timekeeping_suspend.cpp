// Timekeeping across system suspend: the time slept is measured by a clock
// source that keeps counting, else by the persistent clock, else by the
// real-time-clock layer after resume, and added to wall and boot time (not
// to monotonic time).
#include "timekeeping_internal.h"
#include "timekeeping_state.h"

#include <tarvo/bitops.h>
#include <tarvo/clockchips.h>
#include <tarvo/hrtimer.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

bool persistent_clock_exists;
static bool suspend_timing_needed;
static timespec64 timekeeping_suspend_time;
static timespec64 old_delta; // wall minus persistent time at the last suspend
static unsigned int tk_sleep_time_bins[32];

bool tk_is_suspended() { return timekeeping_suspended != 0; }

bool tk_rtc_skip_resume() { return !suspend_timing_needed; }

bool tk_rtc_skip_suspend() { return persistent_clock_exists; }

static void tk_sleep_time_count(const timespec64& t)
{
	unsigned int bin = static_cast<unsigned int>(fls(static_cast<unsigned int>(t.tv_sec)));
	tk_sleep_time_bins[bin > 31 ? 31 : bin]++;
}

// The "sleep_time" statistics in text.
ssize_t tk_sleep_time_show(char* buf, size_t size)
{
	ssize_t n = scnprintf(buf, size, "      time (secs)        count\n");
	n += scnprintf(buf + n, size - static_cast<size_t>(n), "------------------------------\n");
	for (unsigned int bin = 0; bin < 32; bin++) {
		if (!tk_sleep_time_bins[bin])
			continue;
		n += scnprintf(buf + n, size - static_cast<size_t>(n), "%10u - %-10u %4u\n",
			       bin ? 1U << (bin - 1) : 0, 1U << bin, tk_sleep_time_bins[bin]);
	}
	return n;
}

static void __timekeeping_inject_sleeptime(tk_state* tk, const timespec64& delta)
{
	if (!timespec64_valid_settod(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, delta));
	tk->offs_boot = ktime_add_safe(tk->offs_boot, timespec64_to_ktime(delta));
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
	tk_sleep_time_count(delta);
}

// Boot-time queues move too.
constexpr unsigned int CLOCK_SET_WALL_BOOT = 0xee;

void tk_inject_sleeptime64(const timespec64* delta)
{
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		suspend_timing_needed = false;
		tk_forward_now(&tk_live);
		__timekeeping_inject_sleeptime(&tk_live, *delta);
		tk_publish(&tk_live, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_seq);
	}
	hrtimer_clock_was_set(CLOCK_SET_WALL_BOOT);
}

int tk_suspend()
{
	persistent_clock_read(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;

	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		tk_forward_now(tk);
		timekeeping_suspended = 1;
		clocksource_suspend_timing_start(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);

		if (persistent_clock_exists) {
			// Keep the offset between wall and persistent time stable across
			// repeated suspends, so that their rounding does not add up.
			timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
			timespec64 delta_delta = timespec64_sub(delta, old_delta);
			if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec < -2) {
				old_delta = delta;
			} else {
				timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
			}
		}
		tk_publish(tk, TK_MIRROR);
		tk_fast_freeze(tk);
		write_seqcount_end(&tk_seq);
	}
	tick_suspend();
	clocksource_suspend_all();
	clockevents_suspend_all();
	return 0;
}

void tk_resume()
{
	timespec64 ts_new;
	persistent_clock_read(&ts_new);
	clockevents_resume_all();
	clocksource_resume_all();
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		clocksource* clock = tk->tkr_mono.clock;
		u64 cycle_now = clock->read(clock);
		s64 nsec = static_cast<s64>(clocksource_suspend_timing_stop(clock, cycle_now));
		bool inject = false;
		timespec64 ts_delta{};
		if (nsec > 0) {
			ts_delta = ns_to_timespec64(nsec);
			inject = true;
		} else if (timespec64_compare(ts_new, timekeeping_suspend_time) > 0) {
			ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
			inject = true;
		}
		if (inject) {
			suspend_timing_needed = false;
			__timekeeping_inject_sleeptime(tk, ts_delta);
		}
		tk->tkr_mono.cycle_last = cycle_now;
		tk->tkr_raw.cycle_last = cycle_now;
		tk->ntp_error = 0;
		timekeeping_suspended = 0;
		tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_seq);
	}
	tick_resume();
}

} // namespace tarvo
