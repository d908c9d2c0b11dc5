// Timekeeping's readers: the sequence-checked clocks, the coarse ones, the
// NMI-safe fast ones on latched copies, snapshots and cross time stamps.
#include "timekeeping_internal.h"
#include "timekeeping_state.h"

#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/log2.h>
#include <tarvo/sched_clock.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

// Latched copies of one reader, for readers that may interrupt the writer.
struct tk_fast_copy {
	seqcount_t seq;
	tk_clock_reader base[2];
};

static tk_fast_copy tk_fast_mono;
static tk_fast_copy tk_fast_raw;

// Frozen while suspended: the counter value at suspend, else the
// scheduler's clock.
static u64 cycles_at_suspend;
static u64 dummy_clock_read(clocksource*) { return timekeeping_suspended ? cycles_at_suspend : local_clock(); }
static clocksource dummy_clock = { .read = dummy_clock_read };

u64 tk_cycles_to_ns(const tk_clock_reader* tkr, u64 cycles)
{
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
	if (delta <= tkr->clock->max_cycles)
		return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
	// A delta in the upper half of the range: the counter went backwards,
	// and time must not.
	if (delta & ~(tkr->mask >> 1))
		return tkr->xtime_nsec >> tkr->shift;
	return static_cast<u64>(
		(static_cast<unsigned __int128>(delta) * tkr->mult + tkr->xtime_nsec) >> tkr->shift);
}

static void tk_fast_update_one(const tk_clock_reader* tkr, tk_fast_copy* tkf)
{
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[0] = *tkr;
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[1] = *tkr;
}

void tk_fast_update(const tk_state* tk)
{
	tk_fast_update_one(&tk->tkr_mono, &tk_fast_mono);
	tk_fast_update_one(&tk->tkr_raw, &tk_fast_raw);
}

void tk_fast_freeze(tk_state* tk)
{
	cycles_at_suspend = tk->tkr_mono.clock->read(tk->tkr_mono.clock);
	tk_clock_reader mono = tk->tkr_mono;
	mono.clock = &dummy_clock;
	mono.cycle_last = cycles_at_suspend;
	mono.base_real = mono.base + tk->offs_real;
	tk_fast_update_one(&mono, &tk_fast_mono);
	tk_clock_reader raw = tk->tkr_raw;
	raw.clock = &dummy_clock;
	raw.cycle_last = cycles_at_suspend;
	tk_fast_update_one(&raw, &tk_fast_raw);
}

template <typename Fn>
static u64 tk_fast_read(tk_fast_copy* tkf, Fn value)
{
	unsigned int seq;
	u64 now;
	do {
		seq = raw_read_seqcount_latch(&tkf->seq);
		const tk_clock_reader* tkr = &tkf->base[seq & 1];
		now = value(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	return now;
}

u64 ktime_get_mono_fast_ns()
{
	return tk_fast_read(&tk_fast_mono, [](const tk_clock_reader* tkr) {
		return static_cast<u64>(tkr->base) + tk_reader_now_ns(tkr);
	});
}

u64 ktime_get_raw_fast_ns()
{
	return tk_fast_read(&tk_fast_raw, [](const tk_clock_reader* tkr) {
		return static_cast<u64>(tkr->base) + tk_reader_now_ns(tkr);
	});
}

u64 ktime_get_real_fast_ns()
{
	return tk_fast_read(&tk_fast_mono, [](const tk_clock_reader* tkr) {
		return static_cast<u64>(tkr->base_real) + tk_reader_now_ns(tkr);
	});
}

// The offsets are read without protection: a torn read is one update old.
u64 ktime_get_boot_fast_ns() { return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_live.offs_boot)); }

u64 ktime_get_tai_fast_ns() { return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_live.offs_tai)); }

void tk_fast_timestamps(tk_fast_stamps* snap)
{
	unsigned int seq;
	do {
		seq = raw_read_seqcount_latch(&tk_fast_mono.seq);
		const tk_clock_reader* tkr = &tk_fast_mono.base[seq & 1];
		u64 delta = tk_reader_now_ns(tkr);
		snap->mono = static_cast<u64>(tkr->base) + delta;
		snap->real = static_cast<u64>(tkr->base_real) + delta;
		snap->boot = snap->mono + static_cast<u64>(READ_ONCE(tk_live.offs_boot));
	} while (raw_read_seqcount_latch_retry(&tk_fast_mono.seq, seq));
}

// A clock's base (plus an offset) and the reader's nanoseconds since it, in
// one read.
static ktime_t tk_read_clock(const tk_clock_reader* tkr, const ktime_t* offset)
{
	unsigned int seq;
	ktime_t base;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_seq);
		base = tkr->base + (offset ? *offset : 0);
		nsecs = tk_reader_now_ns(tkr);
	} while (read_seqcount_retry(&tk_seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

ktime_t ktime_get()
{
	WARN_ON(timekeeping_suspended);
	return tk_read_clock(&tk_live.tkr_mono, nullptr);
}

static const ktime_t* tk_offset_of(const tk_state* tk, tk_offsets offs)
{
	switch (offs) {
	case TK_OFFS_BOOT:
		return &tk->offs_boot;
	case TK_OFFS_TAI:
		return &tk->offs_tai;
	default:
		return &tk->offs_real;
	}
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
	WARN_ON(timekeeping_suspended);
	return tk_read_clock(&tk_live.tkr_mono, tk_offset_of(&tk_live, offs));
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
	unsigned int seq;
	ktime_t base;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_seq);
		base = tk_live.tkr_mono.base + *tk_offset_of(&tk_live, offs);
		nsecs = tk_live.tkr_mono.xtime_nsec >> tk_live.tkr_mono.shift;
	} while (read_seqcount_retry(&tk_seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
	unsigned int seq;
	ktime_t tconv;
	do {
		seq = read_seqcount_begin(&tk_seq);
		tconv = tmono + *tk_offset_of(&tk_live, offs);
	} while (read_seqcount_retry(&tk_seq, seq));
	return tconv;
}

ktime_t ktime_get_raw() { return tk_read_clock(&tk_live.tkr_raw, nullptr); }

// Whole seconds and the reader's nanoseconds since them, in one read.
static void tk_read_seconds(const u64* sec, const tk_clock_reader* tkr, timespec64* ts)
{
	unsigned int seq;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_seq);
		ts->tv_sec = static_cast<time64_t>(*sec);
		nsecs = tk_reader_now_ns(tkr);
	} while (read_seqcount_retry(&tk_seq, seq));
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

void ktime_get_raw_ts64(timespec64* ts) { tk_read_seconds(&tk_live.raw_sec, &tk_live.tkr_raw, ts); }

void ktime_get_real_ts64(timespec64* ts)
{
	WARN_ON(timekeeping_suspended);
	tk_read_seconds(&tk_live.xtime_sec, &tk_live.tkr_mono, ts);
}

void ktime_get_ts64(timespec64* ts)
{
	WARN_ON(timekeeping_suspended);
	unsigned int seq;
	timespec64 tomono;
	u64 nsec;
	do {
		seq = read_seqcount_begin(&tk_seq);
		ts->tv_sec = static_cast<time64_t>(tk_live.xtime_sec);
		nsec = tk_reader_now_ns(&tk_live.tkr_mono);
		tomono = tk_live.wall_to_monotonic;
	} while (read_seqcount_retry(&tk_seq, seq));
	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsec + static_cast<u64>(tomono.tv_nsec));
}

void ktime_get_coarse_real_ts64(timespec64* ts)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_seq);
		*ts = tk_xtime(&tk_live);
	} while (read_seqcount_retry(&tk_seq, seq));
}

void ktime_get_coarse_ts64(timespec64* ts)
{
	unsigned int seq;
	timespec64 now, mono;
	do {
		seq = read_seqcount_begin(&tk_seq);
		now = tk_xtime(&tk_live);
		mono = tk_live.wall_to_monotonic;
	} while (read_seqcount_retry(&tk_seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
}

time64_t ktime_get_seconds()
{
	WARN_ON(timekeeping_suspended);
	return static_cast<time64_t>(READ_ONCE(tk_live.ktime_sec));
}

time64_t ktime_get_real_seconds() { return static_cast<time64_t>(READ_ONCE(tk_live.xtime_sec)); }

u32 ktime_get_resolution_ns()
{
	unsigned int seq;
	u32 nsecs;
	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_seq);
		nsecs = tk_live.tkr_mono.mult >> tk_live.tkr_mono.shift;
	} while (read_seqcount_retry(&tk_seq, seq));
	return nsecs;
}

void getboottime64(timespec64* ts)
{
	*ts = ktime_to_timespec64(tk_live.offs_real - tk_live.offs_boot);
}

ktime_t tk_get_update_offsets(unsigned int* cwsseq, ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai)
{
	unsigned int seq;
	ktime_t base;
	do {
		seq = read_seqcount_begin(&tk_seq);
		base = tk_live.tkr_mono.base + static_cast<ktime_t>(tk_reader_now_ns(&tk_live.tkr_mono));
		if (*cwsseq != tk_live.clock_was_set_seq) {
			*cwsseq = tk_live.clock_was_set_seq;
			*offs_real = tk_live.offs_real;
			*offs_boot = tk_live.offs_boot;
			*offs_tai = tk_live.offs_tai;
		}
		// Inside an inserted leap second the wall clock stands one
		// second back.
		if (base >= tk_live.next_leap_ktime)
			*offs_real = tk_live.offs_real - ktime_set(1, 0);
	} while (read_seqcount_retry(&tk_seq, seq));
	return base;
}

void ktime_get_snapshot(system_time_snapshot* snap)
{
	WARN_ON_ONCE(timekeeping_suspended);
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_seq);
		u64 now = tk_live.tkr_mono.clock->read(tk_live.tkr_mono.clock);
		snap->cs_id = tk_live.tkr_mono.clock->id;
		snap->cs_was_changed_seq = tk_live.cs_was_changed_seq;
		snap->clock_was_set_seq = tk_live.clock_was_set_seq;
		snap->cycles = now;
		snap->real = tk_live.tkr_mono.base + tk_live.offs_real + static_cast<ktime_t>(tk_cycles_to_ns(&tk_live.tkr_mono, now));
		snap->raw = tk_live.tkr_raw.base + static_cast<ktime_t>(tk_cycles_to_ns(&tk_live.tkr_raw, now));
	} while (read_seqcount_retry(&tk_seq, seq));
}

u64 random_get_entropy_fallback()
{
	if (timekeeping_suspended || !tk_live.tkr_mono.clock)
		return 0;
	clocksource* clock = READ_ONCE(tk_live.tkr_mono.clock);
	return clock->read(clock);
}

bool timekeeping_clocksource_has_base(int id)
{
	// A sequence read is not needed: a source and its base do not change
	// under a reader that holds no lock anyway.
	const clocksource* cs = READ_ONCE(tk_live.tkr_mono.clock);
	return cs && cs->base && cs->base->id == id;
}

// x scaled by p / total, failing when the product would not fit.
static bool scale64_check_overflow(u64 p, u64 total, u64* x)
{
	u64 q = *x / total, r = *x % total;
	if ((q && ilog2(q) + ilog2(p) + 2 > 64) || (r && ilog2(r) + ilog2(p) + 2 > 64))
		return false;
	*x = q * p + (r * p) / total;
	return true;
}

bool ktime_real_to_base_clock(ktime_t treal, int base_id, u64* cycles)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_seq);
		const clocksource* cs = tk_live.tkr_mono.clock;
		if (!cs->base || cs->base->id != base_id)
			return false;
		if (treal < tk_live.tkr_mono.base_real)
			return false;
		u64 delta = static_cast<u64>(treal - tk_live.tkr_mono.base_real);
		// Cycles of the source: delta in shifted ns over mult.
		if (delta && fls64(delta) + tk_live.tkr_mono.shift >= 57)
			return false;
		u64 cs_cycles = ((delta << tk_live.tkr_mono.shift) - tk_live.tkr_mono.xtime_nsec) / tk_live.tkr_mono.mult +
				tk_live.tkr_mono.cycle_last;
		// And of its base clock.
		u64 num = cs->base->numerator, den = cs->base->denominator;
		if (!num || !den)
			return false;
		u64 base = cs_cycles - cs->base->offset;
		if (!scale64_check_overflow(den, num, &base))
			return false;
		*cycles = base;
	} while (read_seqcount_retry(&tk_seq, seq));
	return true;
}

static bool cycle_between(u64 before, u64 test, u64 after)
{
	if (test >= before && test <= after)
		return true;
	// The counter wrapped between before and after.
	return after < before && (test >= before || test <= after);
}

static bool convert_base_to_cs(system_counterval* scv)
{
	const clocksource* cs = tk_live.tkr_mono.clock;
	if (!scv->cs_id)
		return false;
	if (cs->id == scv->cs_id)
		return true;
	const clocksource_base* base = cs->base;
	if (!base || base->id != scv->cs_id)
		return false;
	u64 num = scv->use_nsecs ? cs->freq_khz : base->numerator;
	u64 den = scv->use_nsecs ? static_cast<u64>(USEC_PER_SEC) : base->denominator;
	if (!num || !den)
		return false;
	scv->cycles = (scv->cycles / den) * num + base->offset + ((scv->cycles % den) * num) / den;
	scv->cs_id = cs->id;
	return true;
}

// Interpolation between the caller's history snapshot and the start of
// the current interval, for a device stamp `partial` cycles before that
// start and a history `total` cycles before it.
static int adjust_historical_crosststamp(const system_time_snapshot* history, u64 partial, u64 total,
					 bool discontinuity, system_device_crosststamp* ts)
{
	if (!partial || !total)
		return 0;
	// From whichever end is nearer.
	bool interp_forward = partial > total / 2;
	u64 p = interp_forward ? total - partial : partial;

	u64 corr_raw = static_cast<u64>(ts->sys_monoraw - history->raw);
	if (!scale64_check_overflow(p, total, &corr_raw))
		return -EOVERFLOW;
	u64 corr_real;
	if (discontinuity) {
		// The wall clock was set in between: scale the raw correction by
		// the steering instead.
		corr_real = static_cast<u64>((static_cast<unsigned __int128>(corr_raw) * tk_live.tkr_mono.mult) /
					     tk_live.tkr_raw.mult);
	} else {
		corr_real = static_cast<u64>(ts->sys_realtime - history->real);
		if (!scale64_check_overflow(p, total, &corr_real))
			return -EOVERFLOW;
	}
	if (interp_forward) {
		ts->sys_monoraw = history->raw + static_cast<ktime_t>(corr_raw);
		ts->sys_realtime = history->real + static_cast<ktime_t>(corr_real);
	} else {
		ts->sys_monoraw -= static_cast<ktime_t>(corr_raw);
		ts->sys_realtime -= static_cast<ktime_t>(corr_real);
	}
	return 0;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t*, system_counterval*, void*), void* ctx,
				  system_time_snapshot* history, system_device_crosststamp* xtstamp)
{
	system_counterval scv;
	u64 cycles = 0, now, interval_start = 0;
	unsigned int clock_was_set_seq = 0;
	u8 cs_was_changed_seq = 0;
	bool do_interp = false;
	unsigned int seq;
	ktime_t real = 0, raw = 0;
	do {
		seq = read_seqcount_begin(&tk_seq);
		int ret = get_time_fn(&xtstamp->device, &scv, ctx);
		if (ret)
			return ret;
		if (!convert_base_to_cs(&scv))
			return -ENODEV;
		cycles = scv.cycles;
		now = tk_live.tkr_mono.clock->read(tk_live.tkr_mono.clock);
		interval_start = tk_live.tkr_mono.cycle_last;
		if (!cycle_between(interval_start, cycles, now)) {
			clock_was_set_seq = tk_live.clock_was_set_seq;
			cs_was_changed_seq = tk_live.cs_was_changed_seq;
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}
		real = tk_live.tkr_mono.base + tk_live.offs_real + static_cast<ktime_t>(tk_cycles_to_ns(&tk_live.tkr_mono, cycles));
		raw = tk_live.tkr_raw.base + static_cast<ktime_t>(tk_cycles_to_ns(&tk_live.tkr_raw, cycles));
	} while (read_seqcount_retry(&tk_seq, seq));

	xtstamp->sys_realtime = real;
	xtstamp->sys_monoraw = raw;
	if (!do_interp)
		return 0;
	// The device's stamp lies before this interval: interpolate between
	// the caller's history snapshot and the interval start.
	if (!history || !cycle_between(history->cycles, scv.cycles, interval_start) ||
	    history->cs_was_changed_seq != cs_was_changed_seq)
		return -EINVAL;
	bool discontinuity = history->clock_was_set_seq != clock_was_set_seq;
	return adjust_historical_crosststamp(history, interval_start - scv.cycles, interval_start - history->cycles,
					     discontinuity, xtstamp);
}

} // namespace tarvo
