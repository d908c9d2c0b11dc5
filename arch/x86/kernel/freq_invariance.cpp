// Frequency invariance at run time: each CPU's tick turns its APERF/MPERF
// increments into a scale; counters that stop making sense switch it off
// for every CPU.
#include <asm/cpu_probe.h>
#include <asm/freq_invariance.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/workqueue.h>

namespace tarvo {

namespace {

constexpr u32 MSR_IA32_MPERF = 0xe7;
constexpr u32 MSR_IA32_APERF = 0xe8;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u64 MISC_ENABLE_TURBO_DISABLE = 1ULL << 38;

// The last tick's sample; `seq` is odd while it is written.
struct aperfmperf_sample {
	u32 seq;
	u64 last_update;
	u64 acnt, mcnt;
	u64 aperf, mperf;
};

DEFINE_PER_CPU(aperfmperf_sample, cpu_samples);
DEFINE_PER_CPU(u64, arch_freq_scale) = FREQ_SCALE_FULL;
bool freq_scale_on;

void freq_invariance_disable_work(work_item*)
{
	__atomic_store_n(&freq_scale_on, false, __ATOMIC_RELEASE);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(arch_freq_scale, cpu) = FREQ_SCALE_FULL;
}
DECLARE_WORK(freq_disable_work, freq_invariance_disable_work);

} // namespace

bool freq_invariance_enabled() { return __atomic_load_n(&freq_scale_on, __ATOMIC_ACQUIRE); }

u64 arch_freq_scale_of(unsigned int cpu) { return per_cpu(arch_freq_scale, cpu); }

static void freq_invariance_enable()
{
	if (freq_invariance_enabled()) {
		WARN_ON_ONCE(true);
		return;
	}
	__atomic_store_n(&freq_scale_on, true, __ATOMIC_RELEASE);
	pr_info("Estimated ratio of average max frequency by base frequency (times 1024): %llu\n",
		static_cast<unsigned long long>(arch_max_freq_ratio));
}

void freq_invariance_set_ratio(u64 ratio, bool turbo_disabled)
{
	arch_turbo_freq_ratio = ratio;
	arch_set_max_freq_ratio(turbo_disabled);
	freq_invariance_enable();
}

void intel_freq_invariance_init()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (c->vendor != X86_VENDOR_INTEL || !cpu_has(c, X86_FEATURE_APERFMPERF))
		return;
	u64 base = 0, turbo = 0;
	if (!freq_ratios_detect(c, &base, &turbo) || !base || !turbo || turbo * FREQ_SCALE_FULL < base)
		return;
	u64 misc = 0;
	bool turbo_disabled = !cpu_probe->read_msr_safe(MSR_IA32_MISC_ENABLE, &misc) && (misc & MISC_ENABLE_TURBO_DISABLE);
	freq_invariance_set_ratio(turbo * FREQ_SCALE_FULL / base, turbo_disabled);
}

static int freq_invariance_boot()
{
	intel_freq_invariance_init();
	return 0;
}
core_initcall(freq_invariance_boot);

void arch_scale_freq_tick()
{
	if (!boot_cpu_has(X86_FEATURE_APERFMPERF))
		return;
	u64 aperf = native_read_msr(MSR_IA32_APERF);
	u64 mperf = native_read_msr(MSR_IA32_MPERF);
	aperfmperf_sample* s = this_cpu_addr(&cpu_samples);
	bool first = !s->mperf;
	u64 acnt = aperf - s->aperf, mcnt = mperf - s->mperf;
	s->aperf = aperf;
	s->mperf = mperf;
	// A CPU's first tick only takes its references.
	if (first)
		return;
	__atomic_store_n(&s->seq, s->seq + 1, __ATOMIC_RELEASE);
	s->last_update = jiffies;
	s->acnt = acnt;
	s->mcnt = mcnt;
	__atomic_store_n(&s->seq, s->seq + 1, __ATOMIC_RELEASE);

	if (!freq_invariance_enabled())
		return;
	u64 scale;
	if (freq_scale_compute(acnt, mcnt, arch_max_freq_ratio, &scale)) {
		this_cpu_var(arch_freq_scale) = scale;
		return;
	}
	// Once: other CPUs may fail too before the work has run.
	static bool wobbly;
	if (__atomic_exchange_n(&wobbly, true, __ATOMIC_ACQ_REL))
		return;
	pr_warn("Scheduler frequency invariance went wobbly, disabling!\n");
	schedule_work(&freq_disable_work);
}

} // namespace tarvo
