// CPPC performance registers that are MSRs (functional fixed hardware), and
// the AMD detection built on them: each CPU's highest performance, whether
// the cores differ (preferred cores), the boost numerator, and the
// frequency-invariance ratio taken from them.
#include <asm/acpi_processor.h>
#include <asm/cpu_setup.h>
#include <asm/freq_invariance.h>
#include <asm/msr.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/seams/acpi.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

// A safe MSR access run on a given CPU.
struct msr_on_cpu {
	u32 msr;
	u64 value;
	int err;
};

void msr_read_here(void* arg)
{
	auto* m = static_cast<msr_on_cpu*>(arg);
	m->err = rdmsr_safe(m->msr, &m->value);
}

void msr_write_here(void* arg)
{
	auto* m = static_cast<msr_on_cpu*>(arg);
	m->err = wrmsr_safe(m->msr, m->value);
}

int msr_access_on(unsigned int cpu, msr_on_cpu* m, smp_call_func_t access)
{
	int err = smp_call_function_single(static_cast<int>(cpu), access, m, 1);
	return err ? err : m->err;
}

// Written once by the first complete detection; a racing second detection
// writes the same values.
prefcore_state prefcore = prefcore_state::unknown;
u64 boost_numerator;

DEFINE_MUTEX(freq_invariance_lock);
bool freq_invariance_done; // under freq_invariance_lock

int highest_perf_of(unsigned int cpu, u64* perf)
{
	u32 highest = 0;
	int err = amd_get_highest_perf(cpu, &highest);
	*perf = highest;
	return err;
}

} // namespace

bool cppc_supported_by_cpu() { return cppc_cpu_supported(boot_cpu_data); }

bool cppc_ffh_supported() { return true; }

int cppc_read_ffh(unsigned int cpu, const acpi_ffh_register* reg, u64* value)
{
	msr_on_cpu m = {static_cast<u32>(reg->address), 0, 0};
	int err = msr_access_on(cpu, &m, msr_read_here);
	if (!err)
		*value = cppc_ffh_field(m.value, *reg);
	return err;
}

int cppc_write_ffh(unsigned int cpu, const acpi_ffh_register* reg, u64 value)
{
	msr_on_cpu m = {static_cast<u32>(reg->address), 0, 0};
	int err = msr_access_on(cpu, &m, msr_read_here);
	if (err)
		return err;
	m.value = cppc_ffh_merge(m.value, value, *reg);
	return msr_access_on(cpu, &m, msr_write_here);
}

int amd_get_highest_perf(unsigned int cpu, u32* highest)
{
	if (boot_cpu_has(X86_FEATURE_CPPC)) {
		msr_on_cpu m = {MSR_AMD_CPPC_CAP1, 0, 0};
		int err = msr_access_on(cpu, &m, msr_read_here);
		if (!err)
			*highest = static_cast<u32>(AMD_CPPC_HIGHEST_PERF(m.value));
		return err;
	}
	// Without the CPPC MSRs the firmware's _CPC description answers.
	if (!cppc_get_highest_perf)
		return -ENODEV;
	u64 perf;
	int err = cppc_get_highest_perf(static_cast<int>(cpu), &perf);
	if (!err)
		*highest = static_cast<u32>(perf);
	return err;
}

int amd_detect_prefcore(bool* detected)
{
	if (WARN_ON_ONCE(!detected))
		return -EINVAL;
	prefcore_state known = READ_ONCE(prefcore);
	if (known != prefcore_state::unknown) {
		*detected = known == prefcore_state::present;
		return 0;
	}
	bool differ;
	u64 first = 0;
	int err = prefcore_scan(cpu_online_mask, highest_perf_of, &differ, &first);
	if (err)
		return err;
	*detected = differ;
	WRITE_ONCE(boost_numerator, first);
	WRITE_ONCE(prefcore, differ ? prefcore_state::present : prefcore_state::absent);
	return 0;
}

int amd_get_boost_ratio_numerator(unsigned int cpu, u64* numerator)
{
	(void)cpu; // the answer is the same for every CPU
	bool prefcore_present;
	int err = amd_detect_prefcore(&prefcore_present);
	if (err)
		return err;
	*numerator = boost_numerator_choose(prefcore_present, boot_cpu_has(X86_FEATURE_ZEN4), boot_cpu_data.model,
					    READ_ONCE(boost_numerator));
	return 0;
}

void cppc_freq_invariance_init()
{
	if (!boot_cpu_has(X86_FEATURE_APERFMPERF) || boot_cpu_data.vendor != X86_VENDOR_AMD)
		return;
	mutex_lock(&freq_invariance_lock);
	if (!freq_invariance_done) {
		// Done whether or not a ratio was found: the inputs do not change.
		freq_invariance_done = true;
		cppc_perf_caps caps;
		u64 numerator;
		if (cppc_get_perf_caps && !cppc_get_perf_caps(0, &caps) && !amd_get_boost_ratio_numerator(0, &numerator) &&
		    caps.nominal_perf)
			freq_invariance_set_ratio(cppc_boost_ratio(numerator, caps.nominal_perf), false);
	}
	mutex_unlock(&freq_invariance_lock);
}

} // namespace tarvo
