// The 8253/8254 programmable interval timer (PIT): channel 0 as a legacy
// tick device, channel 2 (gated by the speaker port) for calibration.
#pragma once

#include <tarvo/spinlock.h>

namespace tarvo {

struct clockevent_device;

constexpr unsigned int PIT_TICK_RATE = 1193182; // Hz
constexpr unsigned int PIT_LATCH = (PIT_TICK_RATE + 50) / 100; // one tick: 11932

// Guards every access to the PIT's ports.
extern spinlock_t i8253_lock;
extern clockevent_device i8253_clockevent;

// Registers channel 0 as a clock-event device (one-shot only on request).
void pit_timer_register(bool oneshot);
// The platform's PIT start-up: false when the PIT must not be used.
bool pit_timer_init();

} // namespace tarvo
