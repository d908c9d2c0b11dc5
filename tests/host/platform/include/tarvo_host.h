// Controls of the host platform layer, for tests only.
//
// Each test thread plays one CPU: it has its own interrupt flag, preemption
// count and CPU number. Allocation can be made to fail on demand.
#pragma once

#include <cstddef>

namespace tarvo_host {

// The CPU number the calling thread reports (0 unless set).
void set_current_cpu(unsigned int cpu);

// Makes the n-th kmalloc from now fail (1 = the next one), then every later
// one when `sticky` is set. fail_allocations(0) turns failure injection off.
void fail_allocations(unsigned long nth, bool sticky = false);

// Live kmalloc blocks, for leak checks around a test body.
long live_allocations();

// Live per-CPU allocations, for leak checks.
long live_percpu_allocations();

// Warnings raised so far (WARN_ON and friends).
long warnings();

// Runs every queued RCU callback after a grace period.
void rcu_drain();

// Quiescent states the softirq runner reported to RCU.
unsigned long rcu_softirq_quiescent_states();

} // namespace tarvo_host
