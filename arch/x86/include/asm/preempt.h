// The preemption word of the running CPU.
//
// Bits 0-30 count nesting: preemption-disable depth in bits 0-7 (every
// spinlock holder counts there), softirq in 8-15, hard interrupts in 16-19,
// NMIs in 20-23; any of them non-zero is atomic context. Bit 31 is the
// inverted reschedule hint: clear means a reschedule is pending, so the
// whole word reads 0 exactly in plain process context with a reschedule
// pending. preempt_count() leaves the hint out.
//
// Only the boot CPU runs, so one word serves; it moves into per-CPU data
// when secondary CPUs arrive.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

constexpr unsigned int PREEMPT_NEED_RESCHED_BIT = 0x80000000;

extern unsigned int boot_cpu_preempt_count;

__always_inline unsigned int preempt_word() { return READ_ONCE(boot_cpu_preempt_count); }
__always_inline int preempt_count() { return static_cast<int>(preempt_word() & ~PREEMPT_NEED_RESCHED_BIT); }
__always_inline void preempt_count_add(int n) { boot_cpu_preempt_count += n; barrier(); }
__always_inline void preempt_count_sub(int n) { barrier(); boot_cpu_preempt_count -= n; }
// Replaces the nesting counts, keeping the reschedule hint.
__always_inline void preempt_count_set(unsigned int count)
{
	WRITE_ONCE(boot_cpu_preempt_count, (preempt_word() & PREEMPT_NEED_RESCHED_BIT) | count);
}
__always_inline void preempt_word_set(unsigned int word) { WRITE_ONCE(boot_cpu_preempt_count, word); }
__always_inline void set_preempt_need_resched() { boot_cpu_preempt_count &= ~PREEMPT_NEED_RESCHED_BIT; }
__always_inline void clear_preempt_need_resched() { boot_cpu_preempt_count |= PREEMPT_NEED_RESCHED_BIT; }
__always_inline bool test_preempt_need_resched() { return !(preempt_word() & PREEMPT_NEED_RESCHED_BIT); }

} // namespace tarvo
