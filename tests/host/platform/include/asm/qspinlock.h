// Host stand-in for the queued spinlock's architecture hooks.
//
// Test threads are preempted by the host at any moment, as vCPUs are by a
// hypervisor: a queued waiter that is not running stalls everyone queued
// behind it, which on a loaded machine turns every hand-over into a time
// slice. So host locks spin with test-and-set, as the image does under a
// hypervisor, unless a test turns queueing on (the spinlock tests do).
//
// Many test threads share one CPU number, so each thread that queues takes
// its own node slot for as long as it lives; with every slot taken a thread
// spins without a node, as a fifth nesting level does in the image.
#pragma once

#include <tarvo/percpu.h>

namespace tarvo_host {

extern bool lock_queueing; // set before the threads that take locks start

unsigned int lock_queue_slot(); // NR_CPUS when none is free

} // namespace tarvo_host

namespace tarvo {

inline unsigned int lock_queue_cpu() { return tarvo_host::lock_queue_slot(); }
inline bool lock_tas_fallback() { return !tarvo_host::lock_queueing; }

} // namespace tarvo
