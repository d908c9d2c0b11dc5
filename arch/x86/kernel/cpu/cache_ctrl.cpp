// The window in which a CPU's caches are off, so that its memory-type
// registers can change without stale lines of the old types.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/mtrr.h>
#include <asm/msr.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <tarvo/spinlock.h>

namespace tarvo {

namespace {

constexpr unsigned long X86_CR0_CD = 1UL << 30;
constexpr unsigned long X86_CR4_PGE = 1UL << 7;
constexpr unsigned int X86_FEATURE_SELFSNOOP = feature(0, 27);
constexpr unsigned int X86_FEATURE_MTRR = feature(0, 12);

// One CPU at a time has its caches off; the saved values are that CPU's.
DEFINE_RAW_SPINLOCK(cache_bracket_lock);
unsigned long saved_cr4;
u64 saved_def_type;

void wbinvd() { asm volatile("wbinvd" : : : "memory"); }

} // namespace

// Entered with interrupts off.
void cache_bracket_enter() __no_thread_safety_analysis
{
	spin_lock(&cache_bracket_lock);
	native_write_cr0(read_cr0() | X86_CR0_CD);
	if (!boot_cpu_has(X86_FEATURE_SELFSNOOP))
		wbinvd();
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		saved_cr4 = __read_cr4();
		cr4_update_irqsoff(0, X86_CR4_PGE);
	}
	__flush_tlb_all();
	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		(void)rdmsr_safe(MSR_MTRRdefType, &saved_def_type);
		(void)wrmsr_safe(MSR_MTRRdefType, saved_def_type & ~0xcffULL);
	}
	if (!boot_cpu_has(X86_FEATURE_SELFSNOOP))
		wbinvd();
}

void cache_bracket_leave() __no_thread_safety_analysis
{
	__flush_tlb_all();
	if (boot_cpu_has(X86_FEATURE_MTRR))
		(void)wrmsr_safe(MSR_MTRRdefType, saved_def_type);
	native_write_cr0(read_cr0() & ~X86_CR0_CD);
	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4_update_irqsoff(saved_cr4 & X86_CR4_PGE, 0);
	spin_unlock(&cache_bracket_lock);
}

} // namespace tarvo
