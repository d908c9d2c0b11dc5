// Performance-counter register claims: one bit per counter and per
// event-select register, numbered by the boot CPU's register layout.
#include <asm/cpu_vendor.h>
#include <asm/perfctr_nmi.h>
#include <tarvo/bitops.h>

namespace tarvo {

namespace {

// Bits 0..66 are managed; registers numbered beyond them are free for all.
constexpr unsigned int NMI_MAX_COUNTER_BITS = 66;
constexpr unsigned int CLAIM_WORDS = 2;

unsigned long perfctr_owner[CLAIM_WORDS];
unsigned long evntsel_owner[CLAIM_WORDS];

constexpr unsigned int MSR_K7_PERFCTR0 = 0xc0010004, MSR_K7_EVNTSEL0 = 0xc0010000;
constexpr unsigned int MSR_F15H_PERF_CTR = 0xc0010201, MSR_F15H_PERF_CTL = 0xc0010200;
constexpr unsigned int MSR_ARCH_PERFMON_PERFCTR0 = 0xc1, MSR_ARCH_PERFMON_EVENTSEL0 = 0x186;
constexpr unsigned int MSR_P6_PERFCTR0 = 0xc1, MSR_P6_EVNTSEL0 = 0x186;
constexpr unsigned int MSR_KNC_PERFCTR0 = 0x20, MSR_KNC_EVNTSEL0 = 0x28;
constexpr unsigned int MSR_P4_BPU_PERFCTR0 = 0x300, MSR_P4_BSU_ESCR0 = 0x3a0;

// The first counter and event-select register of the boot CPU's layout;
// 0 when the vendor has none managed here.
struct layout {
	unsigned int perfctr0, evntsel0;
};

layout intel_layout()
{
	if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
		return { MSR_ARCH_PERFMON_PERFCTR0, MSR_ARCH_PERFMON_EVENTSEL0 };
	switch (boot_cpu_data.family) {
	case 6: return { MSR_P6_PERFCTR0, MSR_P6_EVNTSEL0 };
	case 11: return { MSR_KNC_PERFCTR0, MSR_KNC_EVNTSEL0 };
	case 15: return { MSR_P4_BPU_PERFCTR0, MSR_P4_BSU_ESCR0 };
	default: return { 0, 0 };
	}
}

layout boot_layout()
{
	switch (boot_cpu_data.vendor) {
	case X86_VENDOR_INTEL: return intel_layout();
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN: return { MSR_ARCH_PERFMON_PERFCTR0, MSR_ARCH_PERFMON_EVENTSEL0 };
	default: return { 0, 0 };
	}
}

bool amd_like() { return boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON; }

int reserve(unsigned long* owner, unsigned int bit)
{
	if (bit > NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(bit, owner);
}

void release(unsigned long* owner, unsigned int bit)
{
	if (bit <= NMI_MAX_COUNTER_BITS)
		clear_bit(bit, owner);
}

} // namespace

unsigned int perfctr_msr_to_bit(unsigned int msr)
{
	if (amd_like())
		return msr > MSR_F15H_PERF_CTR - 1 ? (msr - MSR_F15H_PERF_CTR) >> 1 : msr - MSR_K7_PERFCTR0;
	unsigned int base = boot_layout().perfctr0;
	return base ? msr - base : 0;
}

unsigned int evntsel_msr_to_bit(unsigned int msr)
{
	if (amd_like())
		return msr > MSR_F15H_PERF_CTL - 1 ? (msr - MSR_F15H_PERF_CTL) >> 1 : msr - MSR_K7_EVNTSEL0;
	unsigned int base = boot_layout().evntsel0;
	return base ? msr - base : 0;
}

int reserve_perfctr_nmi(unsigned int msr) { return reserve(perfctr_owner, perfctr_msr_to_bit(msr)); }
void release_perfctr_nmi(unsigned int msr) { release(perfctr_owner, perfctr_msr_to_bit(msr)); }
int reserve_evntsel_nmi(unsigned int msr) { return reserve(evntsel_owner, evntsel_msr_to_bit(msr)); }
void release_evntsel_nmi(unsigned int msr) { release(evntsel_owner, evntsel_msr_to_bit(msr)); }

} // namespace tarvo
