// What timekeeping asks of the NTP discipline. All of it runs under the
// timekeeping writer lock and sequence.
#pragma once

#include <tarvo/ktime.h>
#include <tarvo/time64.h>
#include <tarvo/timex.h>

namespace tarvo {

// The NTP interval is one tick: 100 per second.
constexpr u64 NTP_INTERVAL_LENGTH = 10000000;
constexpr unsigned int NTP_SCALE_SHIFT = 32;

void ntp_start();
void ntp_clear_state();
// Nanoseconds per NTP interval, scaled by 2^32.
[[nodiscard]] u64 ntp_current_tick_length();
[[nodiscard]] ktime_t ntp_next_leap_time();
// The per-second step for the wall second that just completed: the leap to
// apply (-1 insert, +1 delete, 0 none).
int ntp_second_step(time64_t secs);
// The adjtimex core (timekeeping lock held): fills the record; the result.
int ntp_adjtimex_core(timex* txc, const timespec64* ts, s32* time_tai);

} // namespace tarvo
