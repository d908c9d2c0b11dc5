// The AMD C1E erratum: on processors that enter C1E from HLT the local
// APIC timer and the TSC stop in idle. Found at start-up, it keeps the idle
// routine off MWAIT and the TSC untrusted; switching such CPUs' ticks to
// the broadcast device comes with per-CPU tick broadcast.
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <tarvo/compiler.h>
#include <asm/tsc.h>
#include <tarvo/printk.h>

namespace tarvo {

constexpr unsigned int X86_BUG_AMD_E400 = bug(13);
constexpr u32 MSR_K8_INT_PENDING_MSG = 0xc0010055;
constexpr u64 K8_INTP_C1E_ACTIVE_MASK = (1ULL << 27) | (1ULL << 28);

void amd_c1e_init()
{
	u64 v;
	if (!boot_cpu_has_bug(X86_BUG_AMD_E400) || cpu_probe->read_msr_safe(MSR_K8_INT_PENDING_MSG, &v))
		return;
	if (!(v & K8_INTP_C1E_ACTIVE_MASK))
		return;
	set_cpu_cap(&boot_cpu_data, X86_BUG_AMD_APIC_C1E);
	if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
		mark_tsc_unstable("TSC halt in AMD C1E");
	pr_info("process: System has AMD C1E erratum E400. Workaround enabled.\n");
}

} // namespace tarvo
