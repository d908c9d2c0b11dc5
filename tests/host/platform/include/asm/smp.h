// Host stand-in: each test thread plays one CPU; a thread takes a CPU number
// with tarvo_host::set_current_cpu() (0 by default).
#pragma once

namespace tarvo {

unsigned int raw_smp_processor_id();

} // namespace tarvo
