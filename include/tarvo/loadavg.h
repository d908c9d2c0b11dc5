// The system load average: exponentially damped 1, 5 and 15-minute
// averages of the runnable plus uninterruptibly sleeping tasks.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Fixed point with 11 fractional bits: 1.0 is 2048.
constexpr unsigned int LOADAVG_SHIFT = 11;
constexpr unsigned long LOADAVG_ONE = 1ul << LOADAVG_SHIFT;

// The 1, 5 and 15-minute averages; written by one CPU, read without a
// lock (a torn triple is tolerated).
extern unsigned long avenrun[3];

// loads[i] = (avenrun[i] + offset) << shift.
void loadavg_get(unsigned long loads[3], unsigned long offset, int shift);

// From the tick of the CPU that advanced jiffies.
void loadavg_update_global();

} // namespace tarvo
