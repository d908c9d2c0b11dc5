// The hot-plug state table: the core's own states, filled at build time,
// and the free slots that subsystems register into at start-up.
//
// One entry per line, sorted by state number: subsystems add their fixed
// states here, dynamic ones register through __cpuhp_setup_state().
#include <tarvo/cpu.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>
#include <tarvo/tick.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

#include "cpuhp_internal.h"

namespace tarvo {

namespace {

// Adapters for services whose hot-plug work returns nothing.
int rcu_prepare_step(unsigned int cpu)
{
	rcu_cpu_prepare(cpu);
	return 0;
}

int rcu_online_step(unsigned int cpu)
{
	rcu_cpu_online(cpu);
	return 0;
}

int workqueue_online_step(unsigned int cpu)
{
	workqueue_online_cpu(cpu);
	return 0;
}

// "sched:active": the CPU takes tasks, and on the way down no more tasks
// are placed on it.
int sched_active_step(unsigned int cpu)
{
	sched_cpu_activate(cpu);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	return 0;
}

int sched_inactive_step(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	return 0;
}

struct core_state {
	int state;
	const char* name;
	cpuhp_single_fn startup;
	cpuhp_single_fn teardown;
	bool not_a_target;
};

constexpr bool NT = true; // not a target of a sysfs request

// Sorted by state number, one per line.
constexpr core_state core_states[] = {
	{ CPUHP_OFFLINE, "offline", nullptr, nullptr, false },
	{ CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, NT },
	{ CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimer_cpu_prepare, nullptr, false },
	{ CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", cpu_call_prepare_cpu, cpu_call_dead_cpu, false },
	{ CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcu_prepare_step, nullptr, false },
	{ CPUHP_TIMERS_PREPARE, "timers:prepare", timer_cpu_prepare, timer_cpu_dead, false },
	{ CPUHP_BRINGUP_KICK_AP, "cpu:kick_ap", cpuhp_kick_ap_step, nullptr, false },
	{ CPUHP_BRINGUP_CPU, "cpu:bringup", cpuhp_bringup_step, nullptr, NT },
	{ CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr, false },
	{ CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, NT },
	{ CPUHP_AP_SCHED_STARTING, "sched:starting", nullptr, nullptr, false },
	{ CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, cpu_call_dying_cpu, false },
	{ CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", hrtimer_cpu_online_reset, hrtimer_cpu_offline_move, false },
	{ CPUHP_AP_TICK_DYING, "tick:dying", nullptr, tick_cpu_dying_handover, false },
	{ CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr, false },
	{ CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, cpuhp_stop_cpu, NT },
	{ CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", nullptr, nullptr, false },
	{ CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads, false },
	{ CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_step, nullptr, false },
	{ CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcu_online_step, nullptr, false },
	{ CPUHP_AP_ACTIVE, "sched:active", sched_active_step, sched_inactive_step, false },
	{ CPUHP_ONLINE, "online", nullptr, nullptr, false },
};

constexpr bool core_states_sorted()
{
	for (size_t i = 1; i < sizeof(core_states) / sizeof(core_states[0]); i++)
		if (core_states[i - 1].state >= core_states[i].state)
			return false;
	return true;
}
static_assert(core_states_sorted(), "core hot-plug states must be sorted and unique");

// No core state may sit in a dynamic range: those slots are handed out.
constexpr bool core_states_outside_dynamic_ranges()
{
	for (const core_state& s : core_states) {
		if (s.state >= CPUHP_BP_PREPARE_DYN && s.state <= CPUHP_BP_PREPARE_DYN_END)
			return false;
		if (s.state >= CPUHP_AP_ONLINE_DYN && s.state <= CPUHP_AP_ONLINE_DYN_END)
			return false;
	}
	return true;
}
static_assert(core_states_outside_dynamic_ranges(), "core hot-plug states must leave the dynamic ranges free");

struct state_table {
	cpuhp_state_entry entries[CPUHP_NR_STATES];
};

constexpr state_table table_build()
{
	state_table t{};
	for (const core_state& s : core_states) {
		cpuhp_state_entry& e = t.entries[s.state];
		e.name = s.name;
		e.startup = s.startup;
		e.teardown = s.teardown;
		e.not_a_target = s.not_a_target;
	}
	return t;
}

constinit state_table cpuhp_table = table_build();

} // namespace

// The table proper is the array inside the build-time record.
cpuhp_state_entry (&cpuhp_states)[CPUHP_NR_STATES] = cpuhp_table.entries;

DEFINE_MUTEX(cpuhp_table_mutex);

bool cpuhp_step_has(const cpuhp_state_entry* entry, bool up)
{
	return up ? (entry->startup || entry->startup_multi) : (entry->teardown || entry->teardown_multi);
}

int cpuhp_slot_pick(int state)
{
	int first, last;
	if (state == CPUHP_BP_PREPARE_DYN) {
		first = CPUHP_BP_PREPARE_DYN;
		last = CPUHP_BP_PREPARE_DYN_END;
	} else if (state == CPUHP_AP_ONLINE_DYN) {
		first = CPUHP_AP_ONLINE_DYN;
		last = CPUHP_AP_ONLINE_DYN_END;
	} else {
		return state;
	}
	for (int i = first; i <= last; i++)
		if (!cpuhp_states[i].name)
			return i;
	return -ENOSPC;
}

} // namespace tarvo
