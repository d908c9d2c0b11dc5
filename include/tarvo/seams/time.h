// What the interrupt core uses of the tick, which is being built beside it:
// the hook called when an interrupt enters the idle task. A weak reference:
// absent, nothing is told.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void tick_irq_enter_hook();

// The scheduler's raw clock and the monotonic time of day: absent, the
// scheduler clock stands still.
__attribute__((weak)) u64 sched_clock();
__attribute__((weak)) s64 ktime_get();

} // namespace tarvo
