// Which CPU is running.
#pragma once

#include <asm/smp.h>

namespace tarvo {

inline unsigned int smp_processor_id() { return raw_smp_processor_id(); }

} // namespace tarvo
