// The x86 time start-up hooks and the global tick device.
#pragma once

namespace tarvo {

struct clockevent_device;

// The platform's global tick device (the HPET's legacy channel or the
// PIT), null when neither works; the local APIC timer calibration runs
// against it.
extern clockevent_device* global_clock_event;

// Start-up: the platform's late time step (the interrupt mode, the boot
// tick, the local APIC timer, the TSC).
void time_init_late();
// HPET, else PIT, as the boot tick with its interrupt 0 "timer".
void timer_init_default();
// The refined jiffies source (the end of the architecture set-up).
void time_register_refined_jiffies();

} // namespace tarvo
