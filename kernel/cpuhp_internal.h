// What the hot-plug walk, its state table, its registration and its sysfs
// files share: the table entry, the per-CPU record and the locks.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/hlist.h>
#include <tarvo/mutex.h>

namespace tarvo {

struct task_struct;

constexpr int CPUHP_NR_STATES = CPUHP_ONLINE + 1;

// One state. A state without a name is a free slot. Either the single
// callbacks or the multi-instance ones are set, never both.
struct cpuhp_state_entry {
	const char* name;
	cpuhp_single_fn startup;
	cpuhp_single_fn teardown;
	cpuhp_multi_fn startup_multi;
	cpuhp_multi_fn teardown_multi;
	hlist_head instances; // cpuhp_table_mutex
	bool not_a_target;    // no sysfs request may stop here
	bool multi_instance;
};

// The table; entries change only under cpuhp_table_mutex.
extern cpuhp_state_entry (&cpuhp_states)[CPUHP_NR_STATES];
extern mutex cpuhp_table_mutex;

// True when `state` has the callback of the direction.
[[nodiscard]] bool cpuhp_step_has(const cpuhp_state_entry* entry, bool up);

// Which side runs a state: the controlling CPU ("BP") up to
// CPUHP_BRINGUP_CPU and at CPUHP_TEARDOWN_CPU, the CPU itself above; the
// band in between runs with interrupts off and may not fail.
[[nodiscard]] constexpr bool cpuhp_is_atomic_state(int state)
{
	return state >= CPUHP_AP_IDLE_DEAD && state < CPUHP_AP_ONLINE;
}
[[nodiscard]] constexpr bool cpuhp_is_ap_state(int state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

// The first free slot of a dynamic range starting at `state` (the range's
// first number), `state` itself for a fixed state, or -ENOSPC.
[[nodiscard]] int cpuhp_slot_pick(int state);

// One CPU's progress through the table.
struct cpuhp_cpu_record {
	int state;
	int target;
	int fail_at; // the state whose callback fails once with -EAGAIN; -1: none
	task_struct* thread;
	bool run_pending;  // work for the thread; barriers around it
	bool rolling_back; // the walk undoes a failed one
	bool single_call;  // the thread runs call_state once instead of walking
	bool going_up;
	hlist_node* call_node;
	hlist_node* failed_node; // where a multi-instance step stopped
	int call_state;
	int result;
	u32 ap_handshake; // cpuhp_sync_state, atomic
	completion up_done;
	completion down_done;
};

extern cpuhp_cpu_record cpuhp_records[NR_CPUS];

// One callback of `state` for `cpu` (node: one instance only; last: where
// a multi-instance walk stops, and where it failed).
[[nodiscard]] int cpuhp_run_step(unsigned int cpu, int state, bool up, hlist_node* node, hlist_node** last);
// Runs a state's callback for one CPU wherever it belongs (its hotplug
// thread for the CPU's own states).
[[nodiscard]] int cpuhp_call_one_cpu(unsigned int cpu, int state, bool up, hlist_node* node);

// The up/down mutex, taken around every request to move a CPU.
void cpu_updown_begin();
void cpu_updown_end();
// The walk up to `target`, with the up/down mutex held.
[[nodiscard]] int cpu_bring_up_locked(unsigned int cpu, bool tasks_frozen, int target);
// Non-zero refuses requests (power transitions).
// The walk down, on the calling CPU (not the one going); the up/down
// mutex held.
[[nodiscard]] int cpu_take_down_locked(unsigned int cpu, bool tasks_frozen, int target);
extern int cpu_hotplug_block_count;

// The core's own steps, named in the table.
int cpuhp_kick_ap_step(unsigned int cpu);
int cpuhp_bringup_step(unsigned int cpu);
int cpuhp_stop_cpu(unsigned int cpu);

} // namespace tarvo
