// Host stand-in: each test thread plays one CPU; a thread takes a CPU number
// with tarvo_host::set_current_cpu() (0 by default).
#pragma once

namespace tarvo_host {

extern __thread unsigned int cpu_number; // the calling thread's CPU

} // namespace tarvo_host

namespace tarvo {

inline unsigned int raw_smp_processor_id() { return tarvo_host::cpu_number; }

} // namespace tarvo
