// The CPU-online lock for host tests, which bring no CPU up or down: the
// same reader-writer semaphore as the image's, with no writer ever.
#include <tarvo/cpuhotplug.h>
#include <tarvo/rwsem.h>

namespace tarvo {

static DECLARE_RWSEM(cpu_online_rwsem);

void cpus_read_lock() { down_read(&cpu_online_rwsem); }
void cpus_read_unlock() { up_read(&cpu_online_rwsem); }
int cpus_read_trylock() { return down_read_trylock(&cpu_online_rwsem); }

} // namespace tarvo
