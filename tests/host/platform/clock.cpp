// The scheduler's clock as host tests see it: standing at 0, so that log
// time stamps are fixed. A test that needs time to move defines its own.
#include <tarvo/sched_clock.h>

namespace tarvo {

u64 local_clock() { return 0; }

} // namespace tarvo
