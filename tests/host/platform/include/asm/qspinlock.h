// Host stand-in for the queued spinlock's architecture hooks. Many test
// threads share one CPU number, so each thread that queues on a lock takes
// its own node slot for as long as it lives; with every slot taken a thread
// spins without a node, as a fifth nesting level does in the image.
#pragma once

#include <tarvo/percpu.h>

namespace tarvo_host {

unsigned int lock_queue_slot(); // NR_CPUS when none is free

} // namespace tarvo_host

namespace tarvo {

inline unsigned int lock_queue_cpu() { return tarvo_host::lock_queue_slot(); }
inline bool lock_tas_fallback() { return false; }

} // namespace tarvo
