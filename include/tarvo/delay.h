// Busy-wait delays, for waits of microseconds between device accesses.
//
// The calibrated delay loops (<tarvo/seams/delay.h>) do not exist yet:
// until they do, the waits spin on the time-stamp counter once its
// frequency is known, and before that on the I/O-delay port (about a
// microsecond per access on ISA-timed hardware).
#pragma once

#include <tarvo/seams/delay.h>
#include <tarvo/types.h>

namespace tarvo {

// The fallback: see above.
void delay_spin_ns(u64 nsecs);

inline void udelay(unsigned long usecs)
{
	if (__udelay)
		__udelay(usecs);
	else
		delay_spin_ns(static_cast<u64>(usecs) * 1000);
}

inline void ndelay(unsigned long nsecs)
{
	if (__ndelay)
		__ndelay(nsecs);
	else
		delay_spin_ns(nsecs);
}

// Out of line, so that host tests can count the waits instead of spending
// them.
void mdelay(unsigned long msecs);

} // namespace tarvo
