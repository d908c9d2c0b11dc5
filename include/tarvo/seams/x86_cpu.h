// The speculation-mitigation settings of the x86 processor code, which do
// not exist yet. Weak reference: absent, mitigations are never switched
// off as a whole.
#pragma once

namespace tarvo {

// True when "mitigations=off" switched every speculation mitigation off.
__attribute__((weak)) bool cpu_mitigations_off();

} // namespace tarvo
