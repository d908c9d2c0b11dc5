// The scheduler's per-CPU clock. Until the scheduler keeps its own per-CPU
// clock state (stable/unstable, idle corrections), it is the platform's
// sched_clock as it stands.
#include <tarvo/sched_clock.h>

namespace tarvo {

u64 local_clock() { return sched_clock(); }

} // namespace tarvo
