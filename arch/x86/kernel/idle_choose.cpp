// Which idle routine a processor gets, from what start-up knows about it.
#include <asm/idle.h>

namespace tarvo {

constexpr u32 CPUID5_ECX_EXTENSIONS = 1u << 0;
constexpr u32 CPUID5_EDX_C1_SUBSTATES = 0xf0;

idle_choice idle_routine_choose(const idle_facts& f)
{
	if (f.override == IDLE_POLL)
		return idle_choice::poll;
	if (f.installed)
		return idle_choice::keep;
	// Without the extensions bit MWAIT's C1 is plain; with it, only C1
	// sub-states say MWAIT waits as well as HLT.
	if (f.override == IDLE_NO_OVERRIDE && f.mwait && !f.monitor_bug && !f.c1e_bug &&
	    (!(f.leaf5_ecx & CPUID5_ECX_EXTENSIONS) || (f.leaf5_edx & CPUID5_EDX_C1_SUBSTATES)))
		return idle_choice::mwait;
	if (f.tdx_guest)
		return idle_choice::tdx_halt;
	return idle_choice::halt;
}

} // namespace tarvo
