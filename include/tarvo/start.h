// The start-up driver.
#pragma once

namespace tarvo {

[[noreturn]] void boot_start_sequence();

// True from the first step of start-up until just before interrupts are
// first enabled: code that insists on interrupts being on exempts this time.
extern bool irqs_off_at_boot;

// The version banner printed first.
extern const char tarvo_banner[];

} // namespace tarvo
