// The rarer halves of a context switch: debugger breakpoints, branch
// stepping and per-task speculation control follow the incoming task.
#include <asm/hw_breakpoint.h>
#include <asm/msr.h>
#include <asm/ptrace_arch.h>
#include <asm/spec_ctrl_task.h>
#include <asm/thread_state.h>
#include <tarvo/sched.h>

namespace tarvo {

namespace {

constexpr u32 MSR_DEBUGCTL = 0x1d9;
constexpr u64 DEBUGCTL_BTF = 0x2;
constexpr unsigned long SPEC_FLAGS = (1UL << THREAD_SSB_OFF) | (1UL << THREAD_BRANCH_ISOLATE) | (1UL << THREAD_SPEC_RESYNC);

bool has_breakpoints(const task_struct* t)
{
	for (void* bp : t->thread.hw_breakpoints)
		if (bp)
			return true;
	return false;
}

} // namespace

// Interrupts are off.
void switch_thread_extra(task_struct* prev, task_struct* next)
{
	if (has_breakpoints(prev) || has_breakpoints(next))
		hw_breakpoint_switch(prev, next);
	unsigned long tp = READ_ONCE(prev->thread_flags);
	unsigned long tn = READ_ONCE(next->thread_flags);
	if ((tp | tn) & (1UL << THREAD_BLOCK_STEP)) {
		u64 debugctl;
		if (!rdmsr_safe(MSR_DEBUGCTL, &debugctl)) {
			debugctl = (tn & (1UL << THREAD_BLOCK_STEP)) ? debugctl | DEBUGCTL_BTF : debugctl & ~DEBUGCTL_BTF;
			(void)wrmsr_safe(MSR_DEBUGCTL, debugctl);
		}
	}
	if (!((tp | tn) & SPEC_FLAGS))
		return;
	if (!((tp | tn) & (1UL << THREAD_SPEC_RESYNC))) {
		spec_ctrl_apply(tp, tn);
		return;
	}
	(void)spec_flags_resync(prev);
	tn = spec_flags_resync(next);
	spec_ctrl_apply(~tn, tn);
}

} // namespace tarvo
