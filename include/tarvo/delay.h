// Busy-wait delays, for waits of microseconds between device accesses.
//
// The calibrated delay loops belong to the core library's x86 part, which
// this image does not contain yet: they are referenced weakly, and until
// they exist the waits spin on the time-stamp counter once its frequency is
// known, and before that on the I/O-delay port (about a microsecond per
// access on ISA-timed hardware).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void __udelay(unsigned long usecs);
__attribute__((weak)) void __ndelay(unsigned long nsecs);
__attribute__((weak)) void delay_use_tsc();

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

inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

} // namespace tarvo
