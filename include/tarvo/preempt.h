// Preemption control: code between preempt_disable() and preempt_enable()
// stays on its CPU.
#pragma once

#include <asm/preempt.h>

namespace tarvo {

inline void preempt_disable() { preempt_count_add(1); }
inline void preempt_enable() { preempt_count_sub(1); }
inline bool preemptible() { return preempt_count() == 0; }

} // namespace tarvo
