// What CPU hot-plug needs of RCU when a CPU dies, which does not exist yet:
// the dead CPU leaves the grace-period machinery, and its queued callbacks
// move to a CPU that still runs.
//
// Weak references; while they are absent a dead CPU is not reported and
// its callbacks stay queued on it.
#pragma once

namespace tarvo {

// On the dying CPU, from its idle loop, interrupts off.
__attribute__((weak)) void rcu_report_dead(unsigned int cpu);
// On the controlling CPU once the CPU is dead.
__attribute__((weak)) void rcu_migrate_callbacks(unsigned int cpu);

} // namespace tarvo
