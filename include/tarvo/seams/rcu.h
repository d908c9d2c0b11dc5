// What interrupt entry and the softirq runner tell RCU and context
// tracking, which do not exist yet as such: an interrupt entering and
// leaving a CPU that RCU may consider idle, and a quiescent state of the
// per-CPU softirq thread. Weak references: absent, nothing is told (the
// uniprocessor RCU of this build needs none of it).
#pragma once

namespace tarvo {

__attribute__((weak)) void ct_irq_enter();
__attribute__((weak)) void ct_irq_exit();
__attribute__((weak)) void rcu_softirq_qs();
// The per-tick check of RCU (user_tick: the tick interrupted user mode).
__attribute__((weak)) void rcu_tick_check(int user_tick);

} // namespace tarvo
