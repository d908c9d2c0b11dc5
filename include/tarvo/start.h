// The start-up driver.
#pragma once

namespace tarvo {

[[noreturn]] void boot_start_sequence();

// The version banner printed first.
extern const char tarvo_banner[];

} // namespace tarvo
