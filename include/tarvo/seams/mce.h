// The x86 machine-check code, which does not exist yet: the handlers of
// the threshold and deferred-error vectors, its counters in the interrupt
// listing, and the thermal-interrupt set-up it does on the boot CPU. Weak
// references: absent, the vectors are acknowledged and ignored, the
// counters read 0, and the thermal entry stays masked.
#pragma once

namespace tarvo {

__attribute__((weak)) void threshold_vector_handler();
__attribute__((weak)) void deferred_error_vector_handler();
__attribute__((weak)) unsigned int mce_exception_count_of(unsigned int cpu);
__attribute__((weak)) unsigned int mce_poll_count_of(unsigned int cpu);
__attribute__((weak)) void intel_thermal_lvt_setup();

} // namespace tarvo
