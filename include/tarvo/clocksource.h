// Clock sources: free-running counters that timekeeping reads to measure
// elapsed time. Drivers embed a clocksource, fill read/mask/rating/flags
// and register it with its frequency; the core keeps the sources sorted by
// rating, chooses the best (or the one named by "clocksource="), hands the
// choice to timekeeping and lets a watchdog compare the sources that must
// be verified against a trusted one.
//
// Locks: clocksource_list_mutex (registration, selection, sysfs) before
// the watchdog spinlock (watchdog list and the flags of watched sources).
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct module;

[[nodiscard]] constexpr u64 CLOCKSOURCE_MASK(unsigned int bits)
{
	return bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
}

// flags
constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr unsigned long CLOCK_SOURCE_MUST_VERIFY = 0x02;
constexpr unsigned long CLOCK_SOURCE_WATCHDOG = 0x10; // watchdog state initialised
constexpr unsigned long CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr unsigned long CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr unsigned long CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;
constexpr unsigned long CLOCK_SOURCE_RESELECT = 0x100;
constexpr unsigned long CLOCK_SOURCE_VERIFY_PERCPU = 0x200;

// The kind of counter (ids above CSID_MAX are refused).
enum clocksource_ids : int {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER,
	CSID_X86_TSC_EARLY,
	CSID_X86_TSC,
	CSID_X86_KVM_CLK,
	CSID_X86_ART,
	CSID_MAX = CSID_X86_ART,
};

// How user programs may read the counter without a system call.
enum vdso_clock_mode : int {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TSC = 1,
	VDSO_CLOCKMODE_PVCLOCK = 2,
	VDSO_CLOCKMODE_HVCLOCK = 3,
	VDSO_CLOCKMODE_MAX = 4,
};

// A base clock whose counter this source is derived from (a device's
// counter converts as value / denominator x numerator + offset).
struct clocksource_base {
	clocksource_ids id;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

struct clocksource {
	u64 (*read)(clocksource* cs);
	u64 mask;
	u32 mult;  // ns = (cycles x mult) >> shift
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj; // 11% of mult
	u32 uncertainty_margin; // ns
	u64 max_cycles; // largest delta that converts without overflow
	u64 max_raw_delta; // larger deltas count as 0 (a counter that went back)
	const char* name;
	list_links list; // in the rating-sorted list
	u32 freq_khz;
	int rating;
	clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	clocksource_base* base;

	int (*enable)(clocksource* cs);
	void (*disable)(clocksource* cs);
	void (*suspend)(clocksource* cs);
	void (*resume)(clocksource* cs);
	void (*mark_unstable)(clocksource* cs);
	void (*tick_stable)(clocksource* cs);

	list_links wd_list; // in the watchdog list
	u64 cs_last;
	u64 wd_last;
	module* owner;
};

// The longest name a user may select.
constexpr unsigned int CS_NAME_LEN = 32;

// The jiffies source's factors: one tick per count.
constexpr u32 JIFFIES_SHIFT = 8;

[[nodiscard]] inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return static_cast<s64>((cycles * mult) >> shift);
}

// The factors that convert `from` Hz into `to` Hz over maxsec seconds of
// input without 64-bit overflow, with the best precision.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);

void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource* cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource* cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
inline void __clocksource_update_freq_hz(clocksource* cs, u32 hz) { __clocksource_update_freq_scale(cs, 1, hz); }
inline void __clocksource_update_freq_khz(clocksource* cs, u32 khz) { __clocksource_update_freq_scale(cs, 1000, khz); }
// -EBUSY when it is in use and nothing can replace it.
[[nodiscard]] int clocksource_unregister(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
void clocksource_verify_percpu(clocksource* cs);
// For drivers that see the instability themselves.
void clocksource_flag_unstable(clocksource* cs);

void clocksource_suspend_timing_start(clocksource* cs, u64 start_cycles);
u64 clocksource_suspend_timing_stop(clocksource* cs, u64 cycle_now);
void clocksource_suspend_all();
void clocksource_resume_all();

// The jiffies source, registered on first use.
[[nodiscard]] clocksource* clocksource_default_source();
int clocksource_register_refined_jiffies(int cycles_per_second);
// Late start-up: selection from now on.
int clocksource_boot_done();

// For registrations from a timer callback before workers exist: whether
// the list could be taken (then released) without waiting.
[[nodiscard]] bool clocksource_list_trylock();
// Holding the list also holds off a change of the current source, which
// stops the machine.
void clocksource_list_lock();
void clocksource_list_unlock();

// The sources (for diagnostics and the sysfs files).
[[nodiscard]] const char* clocksource_current_name();

} // namespace tarvo
