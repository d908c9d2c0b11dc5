// Frequency invariance: how fast each CPU runs now against its maximum
// sustainable frequency, on a 1024 scale, from the APERF/MPERF counters.
#pragma once

#include <asm/cpufeature.h>

namespace tarvo {

constexpr u64 FREQ_SCALE_FULL = 1024;
constexpr unsigned int X86_FEATURE_APERFMPERF = feature(3, 28);

extern u64 arch_max_freq_ratio;
extern u64 arch_turbo_freq_ratio;

// The base and turbo ratios the boot CPU's registers give; false when no
// method could read them.
bool freq_ratios_detect(const x86_cpu_info* c, u64* base, u64* turbo);
// A tick's scale from the counter increments and the maximum ratio; false
// when the counters cannot give one (overflow, MPERF still, scale 0).
bool freq_scale_compute(u64 acnt, u64 mcnt, u64 max_ratio, u64* scale);

void arch_set_max_freq_ratio(bool turbo_disabled);
void freq_invariance_set_ratio(u64 ratio, bool turbo_disabled);
bool freq_invariance_enabled();
// The boot CPU's set-up (Intel with APERF/MPERF).
void intel_freq_invariance_init();
// Each CPU's share of the scheduler tick.
void arch_scale_freq_tick();
u64 arch_freq_scale_of(unsigned int cpu);

} // namespace tarvo
