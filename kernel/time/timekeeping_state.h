// The timekeeping record and the locks around it, shared by the writer,
// reader and suspend parts of timekeeping.
//
// Writers hold tk_writer_lock (interrupts saved) and, while they change the
// live record, the write section of tk_seq. The periodic advance works on
// the shadow copy under the lock and copies it over the live record inside
// the write section. Readers retry on tk_seq; NMI-safe readers use the
// latched fast copies.
#pragma once

#include <tarvo/clocksource.h>
#include <tarvo/ktime.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>

namespace tarvo {

// One clock's view of the counter: monotonic (steered) or raw.
struct tk_clock_reader {
	clocksource* clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec; // ns within the second, << shift
	ktime_t base;
	ktime_t base_real; // base + real offset (monotonic reader only)
};
static_assert(sizeof(tk_clock_reader) == 56);

struct tk_state {
	tk_clock_reader tkr_mono;
	tk_clock_reader tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};
static_assert(sizeof(tk_state) == 280);

// Publish actions.
constexpr unsigned int TK_CLEAR_NTP = 1;
constexpr unsigned int TK_MIRROR = 2;
constexpr unsigned int TK_CLOCK_WAS_SET = 4;

extern tk_state tk_live;
extern seqcount_t tk_seq;
extern spinlock_t tk_writer_lock;
extern int timekeeping_suspended;
extern bool persistent_clock_exists;

// Elapsed ns of a reader at a counter value (see the algorithm: never
// backwards, 128-bit beyond max_cycles).
[[nodiscard]] u64 tk_cycles_to_ns(const tk_clock_reader* tkr, u64 cycles);
[[nodiscard]] inline u64 tk_reader_now_ns(const tk_clock_reader* tkr)
{
	return tk_cycles_to_ns(tkr, tkr->clock->read(tkr->clock));
}

// Writer side (lock and write section held).
void tk_publish(tk_state* tk, unsigned int action);
void tk_forward_now(tk_state* tk);
void tk_set_wall_to_mono(tk_state* tk, timespec64 wtm);
[[nodiscard]] timespec64 tk_xtime(const tk_state* tk);
void tk_xtime_add(tk_state* tk, const timespec64& ts);
void tk_set_tai_offset(tk_state* tk, s32 tai_offset);
[[nodiscard]] bool timespec64_valid_settod(const timespec64& ts);

// The fast copies switch to a frozen counter while suspended.
void tk_fast_freeze(tk_state* tk);

} // namespace tarvo
