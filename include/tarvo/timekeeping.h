// The system's clocks, derived from the current clock source's counter:
// monotonic (since boot, not counting suspend), boot time (monotonic plus
// suspend), real (wall) time, TAI, and raw monotonic time (not steered).
//
// Sequence readers retry while a writer is active; the _fast readers take
// a latched copy and are safe even from an NMI that interrupted a writer;
// the coarse readers return the time of the last tick without reading the
// counter.
#pragma once

#include <tarvo/ktime.h>

namespace tarvo {

struct notifier_block;

enum tk_offsets : int {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
};

[[nodiscard]] ktime_t ktime_get();
[[nodiscard]] ktime_t ktime_get_with_offset(tk_offsets offs);
[[nodiscard]] ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
[[nodiscard]] ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
[[nodiscard]] ktime_t ktime_get_raw();
void ktime_get_raw_ts64(timespec64* ts);
void ktime_get_real_ts64(timespec64* ts);
void ktime_get_ts64(timespec64* ts);
void ktime_get_coarse_real_ts64(timespec64* ts);
void ktime_get_coarse_ts64(timespec64* ts);
[[nodiscard]] time64_t ktime_get_seconds();
[[nodiscard]] time64_t ktime_get_real_seconds();
[[nodiscard]] u32 ktime_get_resolution_ns();
[[nodiscard]] u64 ktime_get_mono_fast_ns();
[[nodiscard]] u64 ktime_get_raw_fast_ns();
[[nodiscard]] u64 ktime_get_boot_fast_ns();
[[nodiscard]] u64 ktime_get_tai_fast_ns();
[[nodiscard]] u64 ktime_get_real_fast_ns();
void getboottime64(timespec64* ts);

[[nodiscard]] inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
[[nodiscard]] inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
[[nodiscard]] inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
[[nodiscard]] inline u64 ktime_get_ns() { return static_cast<u64>(ktime_get()); }
[[nodiscard]] inline u64 ktime_get_real_ns() { return static_cast<u64>(ktime_get_real()); }
[[nodiscard]] inline u64 ktime_get_boottime_ns() { return static_cast<u64>(ktime_get_boottime()); }
[[nodiscard]] inline u64 ktime_get_raw_ns() { return static_cast<u64>(ktime_get_raw()); }

// One consistent read of the counter with the real and raw times at it.
struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	int cs_id;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};
void ktime_get_snapshot(system_time_snapshot* snap);

// Cross time stamps between a device clock and the system clocks.
struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};
struct system_counterval {
	u64 cycles;
	int cs_id;
	bool use_nsecs; // cycles are nanoseconds of the base clock
};
[[nodiscard]] int get_device_system_crosststamp(int (*get_time_fn)(ktime_t* device_time,
								   system_counterval* system_counterval, void* ctx),
					       void* ctx, system_time_snapshot* history,
					       system_device_crosststamp* xtstamp);
[[nodiscard]] bool timekeeping_clocksource_has_base(int id);
[[nodiscard]] bool ktime_real_to_base_clock(ktime_t treal, int base_id, u64* cycles);
[[nodiscard]] u64 random_get_entropy_fallback();

// Setting the clocks. 0 or -EINVAL.
[[nodiscard]] int do_settimeofday64(const timespec64* ts);
[[nodiscard]] int tk_inject_offset(const timespec64* ts);
void tk_warp_clock();
void tk_inject_sleeptime64(const timespec64* delta);
[[nodiscard]] bool tk_rtc_skip_resume();
[[nodiscard]] bool tk_rtc_skip_suspend();

// Listeners told of every update (with the clock-was-set bit).
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);

// Monotonic, boot and real time from one fast read (log time stamps).
struct tk_fast_stamps {
	u64 mono;
	u64 boot;
	u64 real;
};
void tk_fast_timestamps(tk_fast_stamps* snap);

// Start-up, suspend and resume.
void tk_init();
int tk_suspend();
void tk_resume();
[[nodiscard]] bool tk_is_suspended();

// The platform's persistent (battery-backed) clock: read gives 0 seconds
// when there is none; write answers -ENODEV when there is none.
void persistent_clock_read(timespec64* ts);
[[nodiscard]] int persistent_clock_write(const timespec64* ts);

} // namespace tarvo
