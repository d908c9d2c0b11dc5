// The CPU-online lock. A plain reader-writer semaphore: it can be taken from
// the first instruction of start-up on, with no per-CPU counters to set up
// first, and readers are few enough that a shared count costs nothing
// measurable.
#include <tarvo/cpuhplock.h>
#include <tarvo/rwsem.h>

namespace tarvo {

static DECLARE_RWSEM(cpu_online_rwsem);

void cpus_read_lock() { down_read(&cpu_online_rwsem); }

bool cpus_read_trylock() { return down_read_trylock(&cpu_online_rwsem) != 0; }

void cpus_read_unlock() { up_read(&cpu_online_rwsem); }

void cpus_write_lock() { down_write(&cpu_online_rwsem); }

void cpus_write_unlock() { up_write(&cpu_online_rwsem); }

} // namespace tarvo
