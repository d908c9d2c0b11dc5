// Core priorities and the switch that lets the scheduler prefer the faster
// cores: published as kernel.sched_itmt_enabled while the platform can
// rank its cores.
#include <asm/itmt.h>
#include <asm/percpu.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/sched_topology.h>
#include <tarvo/sysctl.h>

namespace tarvo {

bool x86_topology_update;

namespace {

DEFINE_PER_CPU(int, itmt_core_priority);

// Guards the three below.
DEFINE_MUTEX(itmt_mutex);
bool itmt_capable;
int itmt_enabled;
sysctl_header* itmt_sysctl_handle;

// The domains pick the setting up when they are built again.
void domains_rebuild()
{
	x86_topology_update = true;
	rebuild_sched_domains();
}

int itmt_enabled_write(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	MutexGuard guard(itmt_mutex);
	if (!itmt_capable)
		return -EINVAL;
	const int old = itmt_enabled;
	const int err = proc_dointvec_minmax(e, write, buffer, length, pos);
	if (!err && write && itmt_enabled != old)
		domains_rebuild();
	return err;
}

const sysctl_table_entry itmt_table[] = {
	{"sched_itmt_enabled", &itmt_enabled, sizeof(int), 0644, itmt_enabled_write, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
};

} // namespace

int itmt_support_set()
{
	MutexGuard guard(itmt_mutex);
	if (itmt_capable)
		return 0;
	itmt_sysctl_handle = register_sysctl("kernel", itmt_table);
	if (!itmt_sysctl_handle)
		return -ENOMEM;
	itmt_capable = true;
	itmt_enabled = 1;
	domains_rebuild();
	return 0;
}

void itmt_support_clear()
{
	MutexGuard guard(itmt_mutex);
	if (!itmt_capable)
		return;
	itmt_capable = false;
	if (itmt_sysctl_handle) {
		unregister_sysctl_table(itmt_sysctl_handle);
		itmt_sysctl_handle = nullptr;
	}
	if (itmt_enabled) {
		itmt_enabled = 0;
		domains_rebuild();
	}
}

void itmt_core_priority_set(int priority, int cpu) { per_cpu(itmt_core_priority, cpu) = priority; }

int itmt_cpu_priority(int cpu) { return per_cpu(itmt_core_priority, cpu); }

bool itmt_active()
{
	MutexGuard guard(itmt_mutex);
	return itmt_capable && itmt_enabled;
}

} // namespace tarvo
