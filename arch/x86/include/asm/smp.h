// The number of the running CPU.
//
// Only the boot CPU (0) runs until secondary CPUs are brought up.
#pragma once

namespace tarvo {

inline unsigned int raw_smp_processor_id() { return 0; }

} // namespace tarvo
