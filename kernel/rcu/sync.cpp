// The RCU synchronisation gate; see <tarvo/rcu_sync.h>. One callback per
// gate, queued only on the way into the exiting state, carries it back to
// idle (or to passed, if a writer came back meanwhile).
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/rcu_sync.h>
#include <tarvo/string.h>

namespace tarvo {

static void gate_set_state(rcu_sync_gate* g, int s) { __atomic_store_n(&g->gate_state, s, __ATOMIC_RELAXED); }

void rcu_sync_gate_init(rcu_sync_gate* g)
{
	memset(g, 0, sizeof(*g));
	init_waitqueue_head(&g->gp_wait);
}

static void gate_cb(rcu_callback* head)
{
	rcu_sync_gate* g = container_of(head, rcu_sync_gate, gate_cb);
	WARN_ON_ONCE(g->gate_state == GATE_IDLE || g->gate_state == GATE_PASSED);
	unsigned long flags;
	spin_lock_irqsave(&g->gp_wait.lock, flags);
	if (g->writer_count) {
		gate_set_state(g, GATE_PASSED);
		__wake_up_locked(&g->gp_wait, TASK_NORMAL, 0);
	} else if (g->gate_state == GATE_REPLAY) {
		gate_set_state(g, GATE_EXIT);
		call_rcu(&g->gate_cb, gate_cb);
	} else {
		gate_set_state(g, GATE_IDLE);
	}
	spin_unlock_irqrestore(&g->gp_wait.lock, flags);
}

void rcu_sync_gate_enter(rcu_sync_gate* g)
{
	unsigned long flags;
	spin_lock_irqsave(&g->gp_wait.lock, flags);
	int s = g->gate_state;
	if (s == GATE_IDLE) {
		gate_set_state(g, GATE_ENTER);
		WARN_ON_ONCE(g->writer_count);
	}
	g->writer_count++;
	spin_unlock_irqrestore(&g->gp_wait.lock, flags);
	if (s == GATE_IDLE) {
		synchronize_rcu();
		gate_cb(&g->gate_cb);
		return;
	}
	wait_event(g->gp_wait, [g] { return __atomic_load_n(&g->gate_state, __ATOMIC_RELAXED) >= GATE_PASSED; });
}

void rcu_sync_gate_exit(rcu_sync_gate* g)
{
	WARN_ON_ONCE(__atomic_load_n(&g->gate_state, __ATOMIC_RELAXED) == GATE_IDLE);
	unsigned long flags;
	spin_lock_irqsave(&g->gp_wait.lock, flags);
	if (WARN_ON_ONCE(g->writer_count == 0)) {
		spin_unlock_irqrestore(&g->gp_wait.lock, flags);
		return; // no matching enter: keep the count sane
	}
	if (!--g->writer_count) {
		if (g->gate_state == GATE_PASSED) {
			gate_set_state(g, GATE_EXIT);
			call_rcu(&g->gate_cb, gate_cb);
		} else if (g->gate_state == GATE_EXIT) {
			gate_set_state(g, GATE_REPLAY);
		}
	}
	spin_unlock_irqrestore(&g->gp_wait.lock, flags);
}

void rcu_sync_gate_teardown(rcu_sync_gate* g)
{
	WARN_ON_ONCE(g->gate_state == GATE_PASSED);
	unsigned long flags;
	spin_lock_irqsave(&g->gp_wait.lock, flags);
	WARN_ON_ONCE(g->writer_count);
	if (g->gate_state == GATE_REPLAY)
		gate_set_state(g, GATE_EXIT);
	int s = g->gate_state;
	spin_unlock_irqrestore(&g->gp_wait.lock, flags);
	if (s != GATE_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(g->gate_state != GATE_IDLE);
	}
}

} // namespace tarvo
