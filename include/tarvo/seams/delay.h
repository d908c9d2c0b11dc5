// The calibrated busy-wait delays of the core library's x86 part. The
// loop and the cycle-counter reader exist; the microsecond and nanosecond
// waits built on loops per jiffy do not yet. Weak references: absent,
// <tarvo/delay.h> spins on the time-stamp counter or the I/O-delay port.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void __udelay(unsigned long usecs);
__attribute__((weak)) void __ndelay(unsigned long nsecs);
// Loops of the active delay routine (cycles once the TSC stands in).
__attribute__((weak)) void __delay(unsigned long loops);
// 0 with the raw cycle counter stored when the delays run on it, else -1.
__attribute__((weak)) int read_delay_timer(u64* timer);
__attribute__((weak)) void delay_use_tsc();

} // namespace tarvo
