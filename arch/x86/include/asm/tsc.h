// The time-stamp counter: reading it, its calibrated frequency, and the
// verdict on its stability.
#pragma once

#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo {

__always_inline u64 rdtsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (static_cast<u64>(hi) << 32) | lo;
}

// A read that is not done before the loads that precede it: RDTSCP waits
// for them by itself, else a fence goes first.
__always_inline u64 rdtsc_ordered()
{
	u32 lo, hi;
	asm volatile(ALTERNATIVE("lfence; rdtsc", "rdtscp", ALT_FEATURE)
		     : "=a"(lo), "=d"(hi)
		     : [alt_feature] "i"(X86_FEATURE_RDTSCP)
		     : "ecx", "memory");
	return (static_cast<u64>(hi) << 32) | lo;
}

extern unsigned int tsc_khz; // 0 until known
extern unsigned int cpu_khz;
extern unsigned long fine_loops_per_jiffy;

void mark_tsc_unstable(const char* reason);
[[nodiscard]] int check_tsc_unstable();
// Whether the TSC is taken as reliable ("tsc=reliable" or the platform).
[[nodiscard]] bool tsc_is_trusted();
// Agreement of the CPUs' counters: the starting CPU measures against the
// controlling CPU (which serves it from tsc_sync_source_poll while it
// waits for the CPU to come up).
void tsc_sync_target();
void tsc_sync_source_poll(unsigned int cpu);
// The boot CPU's TSC-adjust value, taken before other CPUs start.
void tsc_boot_adjust_check();
// Puts back an adjust register firmware changed; unless `resume`, at most
// once a second per CPU.
void tsc_adjust_verify(bool resume);
void recalibrate_cpu_khz();
[[nodiscard]] u64 tsc_cycles_to_ns(u64 cycles);
[[nodiscard]] int tsc_unsynchronized();
[[nodiscard]] bool tsc_watchdog_disabled();
[[nodiscard]] unsigned long delay_calibration_known(int cpu);
void sched_clock_save_for_suspend();
void sched_clock_restore_after_suspend();

// Start-up: early (from the architecture set-up) and late (from the late
// time step).
void tsc_early_start();
void tsc_start();

// Platform calibration operations.
[[nodiscard]] unsigned long calibrate_cpu_early();
[[nodiscard]] unsigned long calibrate_cpu_late();
[[nodiscard]] unsigned long calibrate_tsc_cpuid();
[[nodiscard]] unsigned long pit_reference_calibrate();

} // namespace tarvo
