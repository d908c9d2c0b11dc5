// Core priorities: on processors whose cores reach different top speeds
// the frequency drivers rank the cores, and the scheduler prefers the
// faster ones for busy tasks while "kernel.sched_itmt_enabled" says so.
#pragma once

namespace tarvo {

// The drivers' side: the platform can rank its cores (0, or -ENOMEM), no
// longer can, and one CPU's rank.
int itmt_support_set();
void itmt_support_clear();
void itmt_core_priority_set(int priority, int cpu);
// The scheduler's query.
int itmt_cpu_priority(int cpu);
// Whether the preference is on now.
bool itmt_active();
// Set whenever the scheduler domains must be rebuilt for a new setting.
extern bool x86_topology_update;

} // namespace tarvo
