// The timer wheel's layout: 8 levels of 64 buckets whose granularity grows
// 8-fold per level. A timer is placed once, in a bucket whose expiry is at
// or after its own (never before), and stays there until it expires or is
// removed: the wheel never cascades.
#pragma once

#include <tarvo/bitmap.h>
#include <tarvo/spinlock.h>
#include <tarvo/timer.h>

namespace tarvo {

constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned long LVL_CLK_DIV = 1UL << LVL_CLK_SHIFT;
constexpr unsigned long LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned int LVL_BITS = 6;
constexpr unsigned int LVL_SIZE = 1U << LVL_BITS;
constexpr unsigned long LVL_MASK = LVL_SIZE - 1;
constexpr unsigned int LVL_DEPTH = 8;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

[[nodiscard]] constexpr unsigned int LVL_SHIFT(unsigned int n) { return n * LVL_CLK_SHIFT; }
[[nodiscard]] constexpr unsigned long LVL_GRAN(unsigned int n) { return 1UL << LVL_SHIFT(n); }
[[nodiscard]] constexpr unsigned int LVL_OFFS(unsigned int n) { return n * LVL_SIZE; }
// The smallest delta placed at level n (n >= 1).
[[nodiscard]] constexpr unsigned long LVL_START(unsigned int n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }

constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = LVL_START(LVL_DEPTH); // 63 << 21
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1); // 62 << 21
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;

// One CPU's wheel.
struct timer_wheel_base {
	spinlock_t lock; // guards all below and the entry/flags of its timers
	timer_list* running_timer;
	unsigned long clk; // the next jiffy whose buckets were not expired
	unsigned long next_expiry;
	unsigned int cpu;
	bool next_expiry_recalc;
	bool is_idle; // always false: no tickless idle
	bool timers_pending;
	unsigned long pending_map[BITS_TO_LONGS(WHEEL_SIZE)];
	hlist_head vectors[WHEEL_SIZE];
};

// The bucket for a timer that expires at `expires` on a wheel at `clk`, and
// the jiffy at which that bucket runs.
[[nodiscard]] unsigned int timer_wheel_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry);

// The wheel of a CPU.
[[nodiscard]] timer_wheel_base* timer_base_of(unsigned int cpu);
// Recomputes next_expiry from the pending buckets (lock held).
void timer_next_expiry_recompute(timer_wheel_base* base);

} // namespace tarvo
