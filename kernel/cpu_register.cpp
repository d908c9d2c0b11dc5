// Subsystems registering their hot-plug callbacks: a state and its
// callbacks go into the table, and (when asked) the start-up runs at once
// on every CPU already past the state; a failure there undoes what ran and
// leaves the slot free again.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>

#include "cpuhp_internal.h"

namespace tarvo {

namespace {

struct state_callbacks {
	cpuhp_single_fn startup;
	cpuhp_single_fn teardown;
	cpuhp_multi_fn startup_multi;
	cpuhp_multi_fn teardown_multi;
	bool multi_instance;
};

bool state_registrable(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

bool cpu_past(unsigned int cpu, int state) { return READ_ONCE(cpuhp_records[cpu].state) >= state; }

// The callback of `state` on every present CPU past it, below `upto`
// (all when upto is nr_cpu_ids). Going up it stops at the first failure
// and returns the CPU it failed on through *failed_cpu.
int call_on_cpus(int state, bool up, hlist_node* node, unsigned int upto, unsigned int* failed_cpu)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		if (cpu >= upto)
			break;
		if (!cpu_past(cpu, state))
			continue;
		int ret = cpuhp_call_one_cpu(cpu, state, up, node);
		// A teardown has nowhere to go back to.
		BUG_ON(ret && !up);
		if (ret) {
			*failed_cpu = cpu;
			return ret;
		}
	}
	return 0;
}

// Runs the start-up on the CPUs past `state`; a failure runs the teardown
// on those that had succeeded.
int install_on_cpus(int state, hlist_node* node)
{
	const cpuhp_state_entry* e = &cpuhp_states[state];
	if (!cpuhp_step_has(e, true))
		return 0;
	unsigned int failed_cpu = 0;
	int ret = call_on_cpus(state, true, node, nr_cpu_ids, &failed_cpu);
	if (ret && cpuhp_step_has(e, false))
		(void)call_on_cpus(state, false, node, failed_cpu, &failed_cpu);
	return ret;
}

void uninstall_on_cpus(int state, hlist_node* node)
{
	unsigned int unused;
	if (cpuhp_step_has(&cpuhp_states[state], false))
		(void)call_on_cpus(state, false, node, nr_cpu_ids, &unused);
}

int setup_state_cpuslocked(int state, const char* name, bool invoke, const state_callbacks& cb)
{
	if (!state_registrable(state) || !name)
		return -EINVAL;
	MutexGuard guard(cpuhp_table_mutex);
	int slot = cpuhp_slot_pick(state);
	if (slot < 0) {
		WARN(1, "No more dynamic states available for CPU hotplug\n");
		return slot;
	}
	cpuhp_state_entry* e = &cpuhp_states[slot];
	if (e->name)
		return -EBUSY;
	*e = cpuhp_state_entry{};
	e->name = name;
	e->startup = cb.startup;
	e->teardown = cb.teardown;
	e->startup_multi = cb.startup_multi;
	e->teardown_multi = cb.teardown_multi;
	e->multi_instance = cb.multi_instance;
	INIT_HLIST_HEAD(&e->instances);
	if (invoke) {
		if (int ret = install_on_cpus(slot, nullptr)) {
			*e = cpuhp_state_entry{};
			return ret;
		}
	}
	return state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN ? slot : 0;
}

} // namespace

int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke, cpuhp_single_fn startup,
				   cpuhp_single_fn teardown)
{
	return setup_state_cpuslocked(state, name, invoke, { startup, teardown, nullptr, nullptr, false });
}

int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_single_fn startup, cpuhp_single_fn teardown)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_setup_state_multi(int state, const char* name, bool invoke, cpuhp_multi_fn startup,
			      cpuhp_multi_fn teardown)
{
	cpus_read_lock();
	int ret = setup_state_cpuslocked(state, name, invoke, { nullptr, nullptr, startup, teardown, true });
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(int state, bool invoke)
{
	BUG_ON(!state_registrable(state));
	MutexGuard guard(cpuhp_table_mutex);
	cpuhp_state_entry* e = &cpuhp_states[state];
	if (e->multi_instance && !hlist_empty(&e->instances))
		WARN(1, "Error: Removing state %d which has instances left.\n", state);
	else if (invoke)
		uninstall_on_cpus(state, nullptr);
	*e = cpuhp_state_entry{};
}

void __cpuhp_remove_state(int state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

int cpuhp_add_instance_cpuslocked(int state, hlist_node* node, bool invoke)
{
	if (!state_registrable(state))
		return -EINVAL;
	MutexGuard guard(cpuhp_table_mutex);
	cpuhp_state_entry* e = &cpuhp_states[state];
	if (!e->multi_instance)
		return -EINVAL;
	if (invoke) {
		if (int ret = install_on_cpus(state, node))
			return ret;
	}
	hlist_add_head(node, &e->instances);
	return 0;
}

int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke)
{
	cpus_read_lock();
	int ret = cpuhp_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke)
{
	BUG_ON(!state_registrable(state));
	if (!cpuhp_states[state].multi_instance)
		return -EINVAL;
	cpus_read_lock();
	{
		MutexGuard guard(cpuhp_table_mutex);
		if (invoke)
			uninstall_on_cpus(state, node);
		__hlist_del(node);
		INIT_HLIST_NODE(node);
	}
	cpus_read_unlock();
	return 0;
}

} // namespace tarvo
