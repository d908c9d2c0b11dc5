// What the interrupt core and the tick use of the scheduler beyond what
// <tarvo/sched.h> offers, which does not exist yet: the real-time class of
// handler threads, the per-CPU interrupt sum, and the tick's time
// accounting.
//
// Weak references; while they are absent each caller takes the plain
// fall-back: no class change, no interrupt sum, nothing accounted.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

__attribute__((weak)) void sched_set_fifo(task_struct* task);

// Counts one handled interrupt in the CPU's interrupt sum (/proc/stat).
__attribute__((weak)) void kstat_irq_sum_inc(unsigned int cpu);

// The tick's call: charge the elapsed tick to a task (user or system time).
__attribute__((weak)) void sched_account_tick(task_struct* task, int user_tick);

} // namespace tarvo
