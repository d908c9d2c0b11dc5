// Delay-loop calibration (loops of the delay routine per tick).
#pragma once

namespace tarvo {

// Computes this CPU's value, installs it as `loops_per_jiffy` and
// returns it; the first call of a boot logs how it was found.
unsigned long calibrate_delay_loop();

} // namespace tarvo
