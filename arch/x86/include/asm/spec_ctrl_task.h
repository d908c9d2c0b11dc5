// Per-task speculation control: speculative store bypass disabling (SSBD)
// and single-thread indirect branch prediction (STIBP) switched with the
// task, and the process-control requests that ask for them.
//
// A task's request lives in its atomic speculation bits (`sig.atomic_flags`,
// changed by other threads too); the thread flags the switch reads are
// recomputed from them when THREAD_SPEC_RESYNC says they changed.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// Thread flags.
constexpr unsigned int THREAD_SSB_OFF = 5;
constexpr unsigned int THREAD_BRANCH_ISOLATE = 9;
constexpr unsigned int TI_L1D_FLUSH = 10;
constexpr unsigned int THREAD_SPEC_RESYNC = 23;

// Atomic speculation bits of a task.
constexpr unsigned int SPEC_SSB_DISABLE = 3, SPEC_SSB_FORCE_DISABLE = 4, SPEC_IB_DISABLE = 5,
		       SPEC_IB_FORCE_DISABLE = 6, SPEC_SSB_NOEXEC = 7;

// The process-control values.
constexpr int PR_SPEC_STORE_BYPASS = 0, PR_SPEC_INDIRECT_BRANCH = 1, PR_SPEC_L1D_FLUSH = 2;
constexpr long PR_SPEC_NOT_AFFECTED = 0, PR_SPEC_PRCTL = 1, PR_SPEC_ENABLE = 2, PR_SPEC_DISABLE = 4,
	       PR_SPEC_FORCE_DISABLE = 8, PR_SPEC_DISABLE_NOEXEC = 16;

// The policy the boot-time mitigation selection leaves (store_bypass_mode:
// 0 vulnerable, 1 disabled, 2 via prctl, 3 via prctl and secure computing;
// the user modes: 0 none, 1 strict, 2 strict-preferred, 3 prctl, 4 secure
// computing), with the processor's bugs.
struct spec_policy {
	u32 store_bypass_mode;
	u32 stibp_user_mode;
	u32 ibpb_user_mode;
	bool l1d_flush_switch;
	bool bug_ssb;	      // spec_store_bypass
	bool bug_spectre_v2;
};

// The requests against a policy and a task's bits; pure, so the rules can
// be checked on their own. set: 0 or a negative error, the bits updated;
// *barrier is set when an indirect-branch barrier is due.
[[nodiscard]] long spec_rule_get(const spec_policy* p, int which, unsigned long atomic_bits, bool l1d_flush);
[[nodiscard]] long spec_rule_set(const spec_policy* p, int which, unsigned long ctrl, unsigned long* atomic_bits,
				 bool* l1d_flush, bool* barrier);

long spec_prctl_get(task_struct* task, int which);
long spec_prctl_set(task_struct* task, int which, unsigned long ctrl);

// Thread flags after a resync of the task's atomic bits.
unsigned long spec_flags_resync(task_struct* task);
// At the switch (interrupts off): the MSR changes between the two flag words.
void spec_ctrl_apply(unsigned long prev_flags, unsigned long next_flags);
void spec_ctrl_update_current();
// At exec: a disable-until-exec request ends.
void spec_exec_reset(task_struct* task);

} // namespace tarvo
