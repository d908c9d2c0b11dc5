// What the hot-plug files read and write: the named states, each CPU's
// state, target and injected failure.
#include <tarvo/bug.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/device_hotplug.h>
#include <tarvo/errno.h>
#include <tarvo/sysfs.h>

#include "cpuhp_internal.h"

namespace tarvo {

ssize_t cpuhp_states_show(char* buf)
{
	MutexGuard guard(cpuhp_table_mutex);
	int n = 0;
	for (int state = CPUHP_OFFLINE; state <= CPUHP_ONLINE; state++)
		if (cpuhp_states[state].name)
			n += sysfs_emit_at(buf, n, "%3d: %s\n", state, cpuhp_states[state].name);
	return n;
}

int cpuhp_target_of(unsigned int cpu) { return READ_ONCE(cpuhp_records[cpu].target); }
int cpuhp_fail_of(unsigned int cpu) { return READ_ONCE(cpuhp_records[cpu].fail_at); }

static bool cpuhp_target_allowed(int target)
{
	MutexGuard guard(cpuhp_table_mutex);
	const cpuhp_state_entry* e = &cpuhp_states[target];
	return e->name && !e->not_a_target;
}

int cpuhp_target_write(unsigned int cpu, int target)
{
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	lock_device_hotplug();
	int ret = 0;
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (!cpuhp_target_allowed(target))
		ret = -EINVAL;
	else if (READ_ONCE(rec->state) < target)
		ret = cpu_bring_up(cpu, target);
	else if (READ_ONCE(rec->state) > target && !cpu_hotpluggable_rule(cpu))
		ret = -EBUSY; // as its missing "online" file says: this CPU stays
	else if (READ_ONCE(rec->state) > target)
		ret = cpu_take_down(cpu, target);
	else {
		WARN_ON(rec->target != target);
		rec->target = target;
	}
	unlock_device_hotplug();
	return ret;
}

int cpuhp_fail_write(unsigned int cpu, int fail)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (fail == -1) {
		WRITE_ONCE(rec->fail_at, -1);
		return 0;
	}
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	// The interrupts-off band may not fail; nor a state the CPU is past
	// on the other side of "cpu:bringup".
	if (cpuhp_is_atomic_state(fail))
		return -EINVAL;
	if (fail <= CPUHP_BRINGUP_CPU && READ_ONCE(rec->state) > CPUHP_BRINGUP_CPU)
		return -EINVAL;
	MutexGuard guard(cpuhp_table_mutex);
	const cpuhp_state_entry* e = &cpuhp_states[fail];
	if (!cpuhp_step_has(e, true) && !cpuhp_step_has(e, false))
		return -EINVAL;
	WRITE_ONCE(rec->fail_at, fail);
	return 0;
}

} // namespace tarvo
