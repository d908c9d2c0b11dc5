// Interrupt context: the fields of the preemption counter that count
// interrupt and bottom-half nesting, the questions asked of them, and the
// accounting hooks that bracket every hard-interrupt body.
//
// Counter layout (32 bits, per CPU, <asm/preempt.h>): bits 0-7 preemption
// disable depth; bits 8-15 the softirq field, where 0x100 marks a running
// softirq handler and every bottom-half disable adds 0x200; bits 16-19 the
// hard-interrupt depth; bits 20-23 the NMI depth; bit 31 the inverted
// need-reschedule flag.
#pragma once

#include <tarvo/preempt.h>

namespace tarvo {

constexpr unsigned int PREEMPT_MASK = 0x000000ff;
constexpr unsigned int SOFTIRQ_MASK = 0x0000ff00;
constexpr unsigned int HARDIRQ_MASK = 0x000f0000;
constexpr unsigned int NMI_MASK = 0x00f00000;
constexpr unsigned int PREEMPT_NEED_RESCHED = 0x80000000;

constexpr unsigned int SOFTIRQ_RUNNING_UNIT = 0x100; // a softirq handler runs
constexpr unsigned int SOFTIRQ_DISABLE_UNIT = 0x200; // one bottom-half disable level
constexpr unsigned int HARDIRQ_UNIT = 0x10000;
constexpr unsigned int NMI_UNIT = 0x100000;

__always_inline unsigned int irq_count() { return preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK); }
__always_inline unsigned int hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
__always_inline unsigned int softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
__always_inline unsigned int nmi_count() { return preempt_count() & NMI_MASK; }

// Any of bits 8-23: a hard interrupt, an NMI, a running softirq or
// disabled bottom halves.
__always_inline bool in_interrupt() { return irq_count() != 0; }
__always_inline bool in_softirq() { return softirq_count() != 0; }
__always_inline bool in_task() { return (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_RUNNING_UNIT)) == 0; }

// Out of line: the formatter and others refer to these weakly.
bool in_hardirq();
bool in_nmi();
bool in_serving_softirq();

// Hard-interrupt accounting of every interrupt body (the interrupt entry
// code calls them around the handler, on the interrupt stack):
// irq_enter_hook tells context tracking, then counts the entry, telling the
// tick code when the interrupt entered the idle task. irq_exit_hook counts
// the exit, which runs pending softirqs when it leaves the outermost
// interrupt (or wakes the softirq thread), then tells context tracking.
void irq_enter_hook();
void irq_exit_hook();
void irq_enter_count();
void irq_exit_count();

// The same pair under the names the x86 entry code uses.
inline void irq_count_enter() { irq_enter_hook(); }
inline void irq_count_exit() { irq_exit_hook(); }

} // namespace tarvo
