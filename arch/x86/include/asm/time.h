// The x86 time start-up hooks and the global tick device.
#pragma once

namespace tarvo {

struct clockevent_device;

// The platform's global tick device (the HPET's legacy channel or the
// PIT), null when neither works; the local APIC timer calibration runs
// against it.
extern clockevent_device* global_clock_event;

// Start-up: time_init (with the other time set-up, interrupts still off)
// and time_init_late (the platform's late time step).
void time_init();
void time_init_late();
// HPET, else PIT, as the boot tick with its interrupt 0 "timer".
void timer_init_default();

} // namespace tarvo
