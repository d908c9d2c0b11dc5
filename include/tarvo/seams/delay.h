// The calibrated busy-wait loops of the core library's x86 part, which do
// not exist yet. Weak references: absent, <tarvo/delay.h> spins on the
// time-stamp counter or the I/O-delay port instead.
#pragma once

namespace tarvo {

__attribute__((weak)) void __udelay(unsigned long usecs);
__attribute__((weak)) void __ndelay(unsigned long nsecs);
__attribute__((weak)) void delay_use_tsc();

} // namespace tarvo
