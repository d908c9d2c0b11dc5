// The preemption word of the running CPU.
//
// Bits 0-30 count nesting: preemption-disable depth in bits 0-7 (every
// spinlock holder counts there), softirq in 8-15, hard interrupts in 16-19,
// NMIs in 20-23; any of them non-zero is atomic context. Bit 31 is the
// inverted reschedule hint: clear means a reschedule is pending, so the
// whole word reads 0 exactly in plain process context with a reschedule
// pending. preempt_count() leaves the hint out.
//
// Each CPU has its own word in its per-CPU area, reached %gs-relative with
// one instruction per change, so that an interrupt on the same CPU never
// tears an update.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

constexpr unsigned int PREEMPT_NEED_RESCHED_BIT = 0x80000000;

// The per-CPU word (a handle: its address is the offset in each CPU's area).
extern unsigned int cpu_preempt_word;

__always_inline unsigned int preempt_word()
{
	unsigned int w;
	asm volatile("movl %%gs:%c1, %0" : "=r"(w) : "i"(&cpu_preempt_word));
	return w;
}
__always_inline void preempt_word_set(unsigned int word)
{
	asm volatile("movl %0, %%gs:%c1" : : "r"(word), "i"(&cpu_preempt_word) : "memory");
}
__always_inline int preempt_count() { return static_cast<int>(preempt_word() & ~PREEMPT_NEED_RESCHED_BIT); }
__always_inline void preempt_count_add(int n)
{
	asm volatile("addl %0, %%gs:%c1" : : "ri"(n), "i"(&cpu_preempt_word) : "memory", "cc");
}
__always_inline void preempt_count_sub(int n)
{
	asm volatile("subl %0, %%gs:%c1" : : "ri"(n), "i"(&cpu_preempt_word) : "memory", "cc");
}
// Replaces the nesting counts, keeping the reschedule hint.
__always_inline void preempt_count_set(unsigned int count)
{
	preempt_word_set((preempt_word() & PREEMPT_NEED_RESCHED_BIT) | count);
}
__always_inline void set_preempt_need_resched()
{
	asm volatile("andl %0, %%gs:%c1" : : "i"(~PREEMPT_NEED_RESCHED_BIT), "i"(&cpu_preempt_word) : "memory", "cc");
}
__always_inline void clear_preempt_need_resched()
{
	asm volatile("orl %0, %%gs:%c1" : : "i"(PREEMPT_NEED_RESCHED_BIT), "i"(&cpu_preempt_word) : "memory", "cc");
}
__always_inline bool test_preempt_need_resched() { return !(preempt_word() & PREEMPT_NEED_RESCHED_BIT); }

} // namespace tarvo
