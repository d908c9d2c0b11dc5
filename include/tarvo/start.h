// The start-up driver.
#pragma once

namespace tarvo {

[[noreturn]] void boot_start_sequence();

// True from the first step of start-up until just before interrupts are
// first enabled: code that insists on interrupts being on exempts this time.
extern bool irqs_off_at_boot;

// How far start-up has come: booting until the scheduler runs the first
// process, scheduling while the initcalls run, running afterwards (the
// initialisation text no longer counts as kernel text from then on), and
// the way down once a halt, power-off or restart has begun.
enum system_states : int {
	SYSTEM_BOOTING = 0,
	SYSTEM_SCHEDULING = 1,
	SYSTEM_FREEING_INITMEM = 2,
	SYSTEM_RUNNING = 3,
	SYSTEM_HALT = 4,
	SYSTEM_POWER_OFF = 5,
	SYSTEM_RESTART = 6,
};
extern system_states system_state;

// The version banner printed first.
extern const char tarvo_banner[];

} // namespace tarvo
