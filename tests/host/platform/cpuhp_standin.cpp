// The CPU-online lock for host tests, which bring no CPU up or down: the
// same reader-writer semaphore as the image's, with no writer ever. A
// subsystem registering its hot-plug steps is told it got its slot (weak:
// a test of the state table brings the real one).
#include <tarvo/cpuhotplug.h>
#include <tarvo/rwsem.h>

namespace tarvo {

static DECLARE_RWSEM(cpu_online_rwsem);

void cpus_read_lock() { down_read(&cpu_online_rwsem); }
void cpus_read_unlock() { up_read(&cpu_online_rwsem); }
int cpus_read_trylock() { return down_read_trylock(&cpu_online_rwsem); }

// No walk runs on the host, so none runs for a suspend.
__attribute__((weak)) bool cpuhp_tasks_frozen;

__attribute__((weak)) int __cpuhp_setup_state(int state, const char*, bool, cpuhp_single_fn, cpuhp_single_fn)
{
	return state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN ? state : 0;
}

} // namespace tarvo
