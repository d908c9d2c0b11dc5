// Timekeeping's writer side: the per-tick advance with NTP steering, the
// setup for a clock source, setting and offsetting the wall clock, the
// switch of clock source, and start-up.
#include "ntp_internal.h"
#include "timekeeping_internal.h"
#include "timekeeping_state.h"

#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/log2.h>
#include <tarvo/notifier.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched_clock.h>
#include <tarvo/capability.h>
#include <tarvo/seams/module.h>
#include <tarvo/loadavg.h>
#include <tarvo/stop_machine.h>
#include <tarvo/seams/vdso.h>
#include <tarvo/string.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

tk_state tk_live;
seqcount_t tk_seq;
DEFINE_SPINLOCK(tk_writer_lock);
int timekeeping_suspended;

static tk_state tk_shadow;
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

// Settable wall times leave 30 years of uptime before KTIME_MAX.
constexpr time64_t KTIME_SETTOD_MAX = KTIME_SEC_MAX - 30LL * 365 * 86400;

bool timespec64_valid_settod(const timespec64& ts)
{
	return timespec64_valid(ts) && ts.tv_sec < KTIME_SETTOD_MAX;
}

timespec64 tk_xtime(const tk_state* tk)
{
	return timespec64{ static_cast<time64_t>(tk->xtime_sec),
			   static_cast<long>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) };
}

static void tk_set_xtime(tk_state* tk, const timespec64& ts)
{
	tk->xtime_sec = static_cast<u64>(ts.tv_sec);
	tk->tkr_mono.xtime_nsec = static_cast<u64>(ts.tv_nsec) << tk->tkr_mono.shift;
}

void tk_xtime_add(tk_state* tk, const timespec64& ts)
{
	tk->xtime_sec += static_cast<u64>(ts.tv_sec);
	tk->tkr_mono.xtime_nsec += static_cast<u64>(ts.tv_nsec) << tk->tkr_mono.shift;
	while (tk->tkr_mono.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
}

void tk_set_tai_offset(tk_state* tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = ktime_add_safe(tk->offs_real, ktime_set(tai_offset, 0));
}

void tk_set_wall_to_mono(tk_state* tk, timespec64 wtm)
{
	// Monotonic time may never be negative: wtm is at most -(wall time).
	tk->wall_to_monotonic = wtm;
	timespec64 neg = timespec64_sub(timespec64{ 0, 0 }, wtm);
	tk->offs_real = timespec64_to_ns(neg);
	tk->offs_tai = ktime_add_safe(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static void tk_update_ktime_data(tk_state* tk)
{
	u64 seconds = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
	u64 nsec = static_cast<u64>(tk->wall_to_monotonic.tv_nsec);
	tk->tkr_mono.base = static_cast<ktime_t>(seconds * NSEC_PER_SEC + nsec);
	// The second of the last accumulation (coarse seconds).
	nsec += tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	if (nsec >= static_cast<u64>(NSEC_PER_SEC))
		seconds++;
	tk->ktime_sec = static_cast<unsigned long>(seconds);
	tk->tkr_raw.base = static_cast<ktime_t>(tk->raw_sec * NSEC_PER_SEC);
}

// Defined beside the readers: the latched copies of both readers.
void tk_fast_update(const tk_state* tk);

void tk_publish(tk_state* tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear_state();
	}
	ktime_t leap = ntp_next_leap_time();
	tk->next_leap_ktime = leap == KTIME_MAX ? KTIME_MAX : leap - tk->offs_real;
	tk_update_ktime_data(tk);
	if (vdso_update_time_data)
		vdso_update_time_data(tk);
	(void)raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
	tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
	tk_fast_update(tk);
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	if (action & TK_MIRROR)
		memcpy(&tk_shadow, tk, sizeof(*tk));
}

// Sets the record up for a clock source: the NTP interval in cycles and the
// shifted nanoseconds it accumulates.
static void tk_setup_clock(tk_state* tk, clocksource* clock)
{
	++tk->cs_was_changed_seq;
	clocksource* old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = clock->read(clock);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	u64 ntpinterval = NTP_INTERVAL_LENGTH << clock->shift;
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	if (old_clock) {
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

static u64 tk_counter_delta(const tk_state* tk, u64 now)
{
	u64 delta = (now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	return delta > tk->tkr_mono.clock->max_raw_delta ? 0 : delta;
}

static void tk_normalize_xtime(tk_state* tk)
{
	while (tk->tkr_mono.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

void tk_forward_now(tk_state* tk)
{
	u64 now = tk->tkr_mono.clock->read(tk->tkr_mono.clock);
	u64 delta = tk_counter_delta(tk, now);
	tk->tkr_mono.cycle_last = now;
	tk->tkr_raw.cycle_last = now;
	// In steps that convert without overflow.
	while (delta > 0) {
		u64 incr = delta < tk->tkr_mono.clock->max_cycles ? delta : tk->tkr_mono.clock->max_cycles;
		tk->tkr_mono.xtime_nsec += incr * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += incr * tk->tkr_raw.mult;
		tk_normalize_xtime(tk);
		delta -= incr;
	}
}

// Whole seconds out of the shifted nanoseconds, with NTP's leap step at
// each; TK_CLOCK_WAS_SET when a leap second was applied.
static unsigned int tk_accumulate_seconds(tk_state* tk)
{
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
	unsigned int action = 0;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		// A second taken back by the steering must not count twice.
		if (tk->skip_second_overflow) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = ntp_second_step(static_cast<time64_t>(tk->xtime_sec));
		if (leap) {
			tk->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, timespec64{ leap, 0 }));
			tk_set_tai_offset(tk, tk->tai_offset - leap);
			action = TK_CLOCK_WAS_SET;
			break;
		}
	}
	return action;
}

static u64 tk_accumulate_chunk(tk_state* tk, u64 offset, unsigned int shift, unsigned int* clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= tk_accumulate_seconds(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 snsec_per_sec = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
	tk->ntp_error -= static_cast<s64>((tk->xtime_interval + static_cast<u64>(tk->xtime_remainder))
					  << (tk->ntp_error_shift + shift));
	return offset;
}

static void tk_apply_adjustment(tk_state* tk, s64 offset, s32 mult_adj)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);
	if (mult_adj == 0)
		return;
	if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	// A mult that would wrap is refused.
	if (mult_adj > 0 && tk->tkr_mono.mult + static_cast<u32>(mult_adj) < static_cast<u32>(mult_adj)) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult += static_cast<u32>(mult_adj);
	tk->xtime_interval += static_cast<u64>(interval);
	tk->tkr_mono.xtime_nsec -= static_cast<u64>(offset);
}

// Steers mult towards NTP's tick length: the base multiplier for the
// current tick length, plus one unit while the clock runs behind NTP.
static void tk_adjust_mult(tk_state* tk, s64 offset)
{
	u32 mult;
	if (tk->ntp_tick == ntp_current_tick_length()) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_current_tick_length();
		mult = static_cast<u32>(((tk->ntp_tick >> tk->ntp_error_shift) - static_cast<u64>(tk->xtime_remainder)) /
					tk->cycle_interval);
	}
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	tk_apply_adjustment(tk, offset, static_cast<s32>(mult - tk->tkr_mono.mult));

	clocksource* clock = tk->tkr_mono.clock;
	s64 steer = static_cast<s64>(tk->tkr_mono.mult) - clock->mult;
	if (clock->maxadj && (steer > clock->maxadj || -steer > clock->maxadj)) {
		pr_warn_once("Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
			     static_cast<long>(tk->tkr_mono.mult), static_cast<long>(clock->mult) + clock->maxadj);
	}
	// The steering took back more than this second had: borrow one.
	if (static_cast<s64>(tk->tkr_mono.xtime_nsec) < 0) {
		tk->tkr_mono.xtime_nsec += static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

enum class tk_advance_mode { tick = 0, freq = 1 };

static bool tk_advance(tk_advance_mode mode)
{
	tk_state* tk = &tk_shadow;
	unsigned int clock_set = 0;
	SpinIrqSaveGuard guard(tk_writer_lock);
	if (timekeeping_suspended)
		return false;

	u64 offset = tk_counter_delta(&tk_live, tk_live.tkr_mono.clock->read(tk_live.tkr_mono.clock));
	if (mode == tk_advance_mode::tick && offset < tk->cycle_interval)
		return false;

	// Accumulate in chunks of cycle_interval << shift, largest first, so
	// that a long gap costs a few steps rather than one per tick.
	int shift = 0;
	if (offset)
		shift = static_cast<int>(ilog2(offset)) - static_cast<int>(ilog2(tk->cycle_interval));
	if (shift < 0)
		shift = 0;
	int maxshift = 62 - static_cast<int>(ilog2(ntp_current_tick_length()));
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = tk_accumulate_chunk(tk, offset, static_cast<unsigned int>(shift), &clock_set);
		if (offset < (tk->cycle_interval << shift))
			shift--;
	}

	tk_adjust_mult(tk, static_cast<s64>(offset));
	clock_set |= tk_accumulate_seconds(tk);

	write_seqcount_begin(&tk_seq);
	tk_publish(tk, clock_set);
	memcpy(&tk_live, tk, sizeof(*tk));
	write_seqcount_end(&tk_seq);
	return clock_set != 0;
}

void tk_update_wall_time()
{
	if (tk_advance(tk_advance_mode::tick))
		hrtimer_clock_was_set_delayed();
}

void tk_do_timer(unsigned long ticks)
{
	WRITE_ONCE(jiffies, jiffies + ticks);
	loadavg_update_global();
}

// The hrtimer queues of the wall clocks (real time and TAI, hard and soft).
constexpr unsigned int CLOCK_SET_WALL = 0xaa;
// And boot time, which moves with injected sleep.
constexpr unsigned int CLOCK_SET_BOOT = 0x44;

int do_settimeofday64(const timespec64* ts)
{
	if (!timespec64_valid_settod(*ts))
		return -EINVAL;
	int ret = 0;
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		tk_forward_now(tk);
		timespec64 delta = timespec64_sub(*ts, tk_xtime(tk));
		// Monotonic time would go negative.
		if (timespec64_compare(tk->wall_to_monotonic, delta) > 0) {
			ret = -EINVAL;
		} else {
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, delta));
			tk_set_xtime(tk, *ts);
		}
		// Published either way: the clock was forwarded.
		tk_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_seq);
	}
	hrtimer_clock_was_set(CLOCK_SET_WALL);
	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int tk_inject_offset(const timespec64* ts)
{
	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	int ret = 0;
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		tk_forward_now(tk);
		timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
		if (timespec64_compare(tk->wall_to_monotonic, *ts) > 0 || !timespec64_valid_settod(tmp)) {
			ret = -EINVAL;
		} else {
			tk_xtime_add(tk, *ts);
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
		}
		tk_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_seq);
	}
	hrtimer_clock_was_set(CLOCK_SET_WALL);
	return ret;
}

// The persistent clock keeps local time (set by the first settimeofday
// that sets only the time zone).
bool persistent_clock_is_local;
// The time zone, as the time-of-day system calls set it.
int sys_tz_minuteswest;

void tk_warp_clock()
{
	if (sys_tz_minuteswest != 0) {
		persistent_clock_is_local = true;
		timespec64 adjust{ static_cast<time64_t>(sys_tz_minuteswest) * 60, 0 };
		(void)tk_inject_offset(&adjust);
	}
}

int pvclock_gtod_register_notifier(notifier_block* nb)
{
	SpinIrqSaveGuard guard(tk_writer_lock);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	// Told at once of the current state, as a clock change.
	nb->notifier_call(nb, 1, &tk_live);
	return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb)
{
	SpinIrqSaveGuard guard(tk_writer_lock);
	return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

bool tk_valid_for_hres()
{
	unsigned int seq;
	bool ret;
	do {
		seq = read_seqcount_begin(&tk_seq);
		ret = tk_live.tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqcount_retry(&tk_seq, seq));
	return ret;
}

u64 tk_max_deferment()
{
	unsigned int seq;
	u64 ret;
	do {
		seq = read_seqcount_begin(&tk_seq);
		ret = tk_live.tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_seq, seq));
	return ret;
}

// Runs with every CPU stopped: takes the new source only when it can be
// enabled.
static int tk_change_clocksource(void* data)
{
	clocksource* new_cs = static_cast<clocksource*>(data);
	bool swap = false;
	if (!try_module_get || try_module_get(new_cs->owner)) {
		if (!new_cs->enable || new_cs->enable(new_cs) == 0)
			swap = true;
		else if (module_put)
			module_put(new_cs->owner);
	}
	clocksource* old = nullptr;
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		tk_forward_now(tk);
		if (swap) {
			old = tk->tkr_mono.clock;
			tk_setup_clock(tk, new_cs);
		}
		tk_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_seq);
	}
	if (old) {
		if (old->disable)
			old->disable(old);
		if (module_put)
			module_put(old->owner);
	}
	return 0;
}

int tk_notify_clocksource(clocksource* cs)
{
	if (tk_live.tkr_mono.clock == cs)
		return 0;
	(void)stop_machine(tk_change_clocksource, cs, nullptr);
	tick_clock_changed();
	return tk_live.tkr_mono.clock == cs ? 0 : -1;
}

// Privilege and ranges, checked before anything changes.
static int tk_adjtimex_validate(const timex* txc)
{
	if (txc->modes & ADJ_ADJTIME) {
		if (!(txc->modes & ADJ_OFFSET))
			return -EINVAL;
		if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
			return -EINVAL;
	}
	if (txc->modes & ADJ_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if (txc->time.tv_usec >= ((txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC))
			return -EINVAL;
	}
	// Larger values would overflow the scaled frequency.
	constexpr long long freq_limit = 140737488355LL;
	if ((txc->modes & ADJ_FREQUENCY) && (txc->freq > freq_limit || txc->freq < -freq_limit))
		return -EINVAL;
	return 0;
}

int tk_adjtimex(timex* txc)
{
	int ret = tk_adjtimex_validate(txc);
	if (ret)
		return ret;
	add_device_randomness(txc, sizeof(*txc));

	bool offset_set = false;
	if (txc->modes & ADJ_SETOFFSET) {
		timespec64 delta{ txc->time.tv_sec, static_cast<long>(txc->time.tv_usec) };
		if (!(txc->modes & ADJ_NANO))
			delta.tv_nsec *= 1000;
		ret = tk_inject_offset(&delta);
		if (ret)
			return ret;
		offset_set = delta.tv_sec != 0;
	}
	(void)offset_set; // the real-time clock's synchronisation is not built

	bool clock_set = false;
	timespec64 ts;
	ktime_get_real_ts64(&ts);
	add_device_randomness(&ts, sizeof(ts));
	{
		SpinIrqSaveGuard guard(tk_writer_lock);
		write_seqcount_begin(&tk_seq);
		tk_state* tk = &tk_live;
		s32 orig_tai = tk->tai_offset, tai = orig_tai;
		ret = ntp_adjtimex_core(txc, &ts, &tai);
		if (tai != orig_tai) {
			tk_set_tai_offset(tk, tai);
			tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
			clock_set = true;
		}
		ktime_t leap = ntp_next_leap_time();
		tk->next_leap_ktime = leap == KTIME_MAX ? KTIME_MAX : leap - tk->offs_real;
		write_seqcount_end(&tk_seq);
	}
	// A new rate applies from now on.
	if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
		(void)tk_advance(tk_advance_mode::freq);
	if (clock_set)
		hrtimer_clock_was_set(CLOCK_SET_WALL);
	return ret;
}

void tk_init()
{
	timespec64 wall_time;
	persistent_clock_read(&wall_time);
	timespec64 boot_offset = ns_to_timespec64(static_cast<s64>(local_clock()));

	if (timespec64_valid_settod(wall_time) && timespec64_to_ns(wall_time) > 0) {
		persistent_clock_exists = true;
	} else if (timespec64_to_ns(wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = timespec64{ 0, 0 };
	}
	if (timespec64_compare(wall_time, boot_offset) < 0)
		boot_offset = timespec64{ 0, 0 };
	timespec64 wall_to_mono = timespec64_sub(boot_offset, wall_time);

	// Registered before the lock: registration may sleep.
	clocksource* clock = clocksource_default_source();
	SpinIrqSaveGuard guard(tk_writer_lock);
	write_seqcount_begin(&tk_seq);
	ntp_start();
	tk_state* tk = &tk_live;
	if (clock->enable)
		clock->enable(clock);
	tk_setup_clock(tk, clock);
	tk_set_xtime(tk, wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	tk_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_seq);
}

} // namespace tarvo
