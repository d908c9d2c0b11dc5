// What the interrupt core and the x86 interrupt set-up use of the time
// base, which is being built beside them. Weak references: absent, the
// hook is not called and the answer is "no tick yet".
#pragma once

namespace tarvo {

struct clockevent_device;

__attribute__((weak)) void tick_irq_enter_hook();

// The boot tick devices: each true when it now drives the global tick.
__attribute__((weak)) bool hpet_enable();
__attribute__((weak)) bool pit_timer_init();
// The TSC's start-up after the interrupt mode is known.
__attribute__((weak)) void tsc_init_late();
// The tick count (jiffies) and the global tick device, for the check that
// the timer interrupt arrives through the IO-APIC.
__attribute__((weak)) extern unsigned long jiffies;
__attribute__((weak)) extern clockevent_device* global_clock_event;

} // namespace tarvo
