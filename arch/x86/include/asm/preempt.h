// The preemption count of the running CPU.
//
// Only the boot CPU runs and nothing preempts yet, so one count serves; it
// moves into per-CPU data when secondary CPUs and the scheduler arrive.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

extern int boot_cpu_preempt_count;

__always_inline int preempt_count() { return READ_ONCE(boot_cpu_preempt_count); }
__always_inline void preempt_count_add(int n) { boot_cpu_preempt_count += n; barrier(); }
__always_inline void preempt_count_sub(int n) { barrier(); boot_cpu_preempt_count -= n; }

} // namespace tarvo
