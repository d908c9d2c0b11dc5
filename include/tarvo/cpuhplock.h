// The CPU-online lock: readers keep the set of online CPUs from changing;
// CPU hot-plug takes it for writing around each CPU coming and going.
#pragma once

namespace tarvo {

void cpus_read_lock();
[[nodiscard]] bool cpus_read_trylock();
void cpus_read_unlock();
void cpus_write_lock();
void cpus_write_unlock();

} // namespace tarvo
