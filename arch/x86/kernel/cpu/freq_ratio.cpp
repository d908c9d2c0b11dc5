// The maximum-to-base frequency ratio of the boot CPU, read from the
// model's ratio registers, and the per-tick scale computed from it.
#include <asm/cpu_probe.h>
#include <asm/freq_invariance.h>

namespace tarvo {

u64 arch_max_freq_ratio = FREQ_SCALE_FULL;
u64 arch_turbo_freq_ratio = FREQ_SCALE_FULL;

namespace {

constexpr u32 MSR_ATOM_CORE_RATIOS = 0x66a;
constexpr u32 MSR_ATOM_CORE_TURBO_RATIOS = 0x66c;
constexpr u32 MSR_PLATFORM_INFO = 0xce;
constexpr u32 MSR_TURBO_RATIO_LIMIT = 0x1ad;
constexpr u32 MSR_TURBO_RATIO_LIMIT1 = 0x1ae;

bool msr(u32 reg, u64* v) { return !cpu_probe->read_msr_safe(reg, v); }

bool atom_ratios(u64* base, u64* turbo)
{
	u64 ratios, turbo_ratios;
	if (!msr(MSR_ATOM_CORE_RATIOS, &ratios) || !msr(MSR_ATOM_CORE_TURBO_RATIOS, &turbo_ratios))
		return false;
	*base = (ratios >> 16) & 0x3f;
	*turbo = turbo_ratios & 0x3f;
	return true;
}

// The turbo ratio of the first core group of at least `min_cores`.
bool grouped_ratios(u64* base, u64* turbo, unsigned int min_cores)
{
	u64 platform, ratios, counts;
	if (!msr(MSR_PLATFORM_INFO, &platform) || !msr(MSR_TURBO_RATIO_LIMIT, &ratios) ||
	    !msr(MSR_TURBO_RATIO_LIMIT1, &counts))
		return false;
	for (unsigned int i = 0; i < 64; i += 8) {
		if (((counts >> i) & 0xff) >= min_cores) {
			*turbo = (ratios >> i) & 0xff;
			*base = (platform >> 8) & 0xff;
			return true;
		}
	}
	return false;
}

// Knights models: the single-core ratio less the first non-zero delta.
bool knights_ratios(u64* base, u64* turbo)
{
	u64 platform, ratios;
	if (!msr(MSR_PLATFORM_INFO, &platform) || !msr(MSR_TURBO_RATIO_LIMIT, &ratios))
		return false;
	*base = (platform >> 8) & 0xff;
	*turbo = (ratios >> 8) & 0xff;
	for (unsigned int i = 21; i < 64; i += 8) {
		u64 delta = (ratios >> i) & 0x7;
		if (delta) {
			*turbo -= delta;
			break;
		}
	}
	return true;
}

// The four-core turbo ratio (the single-core one when that field is 0).
bool core_ratios(u64* base, u64* turbo)
{
	u64 platform, ratios;
	if (!msr(MSR_PLATFORM_INFO, &platform) || !msr(MSR_TURBO_RATIO_LIMIT, &ratios))
		return false;
	*base = (platform >> 8) & 0xff;
	*turbo = (ratios >> 24) & 0xff;
	if (!*turbo)
		*turbo = ratios & 0xff;
	return true;
}

bool family6_model(const x86_cpu_info* c, u8 a, u8 b = 0, u8 d = 0)
{
	return c->family == 6 && c->vendor == X86_VENDOR_INTEL && (c->model == a || c->model == b || c->model == d);
}

} // namespace

bool freq_ratios_detect(const x86_cpu_info* c, u64* base, u64* turbo)
{
	if (atom_ratios(base, turbo))
		return true;
	bool counters = cpu_has(c, X86_FEATURE_APERFMPERF);
	if (counters && family6_model(c, 0x5c, 0x5f, 0x7a))
		return grouped_ratios(base, turbo, 1);
	if (counters && family6_model(c, 0x57, 0x85))
		return knights_ratios(base, turbo);
	if (counters && family6_model(c, 0x55))
		return grouped_ratios(base, turbo, 4);
	return core_ratios(base, turbo);
}

bool freq_scale_compute(u64 acnt, u64 mcnt, u64 max_ratio, u64* scale)
{
	if (acnt > (1ULL << 44) - 1)
		return false;
	u64 a = acnt << 20;
	u64 m;
	if (__builtin_mul_overflow(mcnt, max_ratio, &m) || !m || a < m)
		return false;
	u64 s = a / m;
	*scale = s > FREQ_SCALE_FULL ? FREQ_SCALE_FULL : s;
	return true;
}

void arch_set_max_freq_ratio(bool turbo_disabled)
{
	arch_max_freq_ratio = turbo_disabled ? FREQ_SCALE_FULL : arch_turbo_freq_ratio;
}

} // namespace tarvo
