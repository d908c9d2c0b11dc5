// The RCU synchronisation gate: lets a data structure switch its readers
// between a fast path and a slow path. Readers, inside an RCU read-side
// section, take the fast path while the gate is idle. A writer that enters
// returns once a grace period has passed since the gate closed, so every
// reader then sees it closed; after the last writer leaves, the gate opens
// again only after another grace period.
#pragma once

#include <tarvo/rcupdate.h>
#include <tarvo/wait.h>

namespace tarvo {

enum rcu_sync_gate_state : int {
	GATE_IDLE = 0,
	GATE_ENTER = 1,   // a grace period is being waited for
	GATE_PASSED = 2,  // readers use the slow path
	GATE_EXIT = 3,    // a grace period after the last exit is pending
	GATE_REPLAY = 4,  // another exit came meanwhile: one more grace period
};

struct rcu_sync_gate {
	int gate_state;       // gp_wait.lock
	int writer_count;     // gp_wait.lock
	waitqueue_head gp_wait;
	rcu_callback gate_cb;
};

void rcu_sync_gate_init(rcu_sync_gate* g);
void rcu_sync_gate_enter(rcu_sync_gate* g);
void rcu_sync_gate_exit(rcu_sync_gate* g);
void rcu_sync_gate_teardown(rcu_sync_gate* g);

// For readers, inside a read-side section.
inline bool rcu_sync_gate_is_idle(const rcu_sync_gate* g) { return !__atomic_load_n(&g->gate_state, __ATOMIC_RELAXED); }

} // namespace tarvo
