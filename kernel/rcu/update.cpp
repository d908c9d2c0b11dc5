// What every flavour shares: the expedite and normal switches, the end of
// boot, the synchronous waits built on callbacks, and the tree flavour's
// synchronous and polled waits.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/sched_sleep.h>

#include "tree.h"

namespace tarvo {

int rcu_scheduler_active;
int rcu_sched_ready;
static int rcu_expedite_depth = 1; // boot runs expedited
static bool rcu_boot_over;

bool rcu_gp_is_normal()
{
	return READ_ONCE(rcu_normal) && READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited() { return READ_ONCE(rcu_expedited) || __atomic_load_n(&rcu_expedite_depth, __ATOMIC_RELAXED); }

void rcu_expedite_gp() { __atomic_fetch_add(&rcu_expedite_depth, 1, __ATOMIC_SEQ_CST); }
void rcu_unexpedite_gp() { __atomic_fetch_sub(&rcu_expedite_depth, 1, __ATOMIC_SEQ_CST); }

bool rcu_inkernel_boot_has_ended() { return READ_ONCE(rcu_boot_over); }

void rcu_end_inkernel_boot()
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_over, true);
}

void rcu_sched_starting_step()
{
	WARN_ON(num_online_cpus() != 1);
	rcu_for_each_node(rnp) {
		rnp->gp_seq = rnp->gp_seq_needed = rcu_global.gp_seq;
	}
	WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_INIT);
}

// Core start-up: the scheduler runs.
static int rcu_set_runtime_mode()
{
	WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_RUNNING);
	kvfree_rcu_scheduler_running();
	return 0;
}
core_initcall(rcu_set_runtime_mode);

// --- Synchronous waits built on callbacks ----------------------------------------------------

struct rcu_sync_waiter {
	rcu_callback head;
	completion done;
};

void wakeme_after_rcu(rcu_callback* head)
{
	complete(&container_of(head, rcu_sync_waiter, head)->done);
}

using call_rcu_func_t = void (*)(rcu_callback* head, rcu_callback_t func);

static bool seen_before(call_rcu_func_t* crcu, int i)
{
	for (int j = 0; j < i; j++)
		if (crcu[j] == crcu[i])
			return true;
	return false;
}

void __wait_rcu_gp(bool skip_tree, unsigned int state, int n, call_rcu_func_t* crcu, rcu_sync_waiter* waiters)
{
	for (int i = 0; i < n; i++) {
		if ((skip_tree && crcu[i] == call_rcu) || seen_before(crcu, i))
			continue;
		init_completion(&waiters[i].done);
		crcu[i](&waiters[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++) {
		if ((skip_tree && crcu[i] == call_rcu) || seen_before(crcu, i))
			continue;
		(void)state; // every wait here is uninterruptible
		wait_for_completion(&waiters[i].done);
	}
}

// Only one task exists: the call itself is a grace period.
static void vacuous_gp(u64* seq, u64* polled_snap)
{
	rcu_poll_gp_seq_start_unlocked(polled_snap);
	rcu_poll_gp_seq_end_unlocked(polled_snap);
	WARN_ON_ONCE(num_online_cpus() > 1);
	__atomic_store_n(seq, *seq + RCU_SEQ_STEP, __ATOMIC_RELEASE);
}

void wait_rcu_gp_through(void (*crcu)(rcu_callback* head, rcu_callback_t func))
{
	call_rcu_func_t crcus[1] = { crcu };
	rcu_sync_waiter waiter[1];
	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, crcus, waiter);
}

static void synchronize_rcu_normal()
{
	call_rcu_func_t crcu[1] = { call_rcu };
	rcu_sync_waiter waiter[1];
	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, crcu, waiter);
}

void synchronize_rcu()
{
	WARN_ON_ONCE(!preemptible()); // never from inside a read-side section
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		u64 snap = 0;
		vacuous_gp(&rcu_global.gp_seq, &snap);
		for (rcu_node* rnp = rcu_this_cpu()->leaf; rnp; rnp = rnp->parent)
			rnp->gp_seq = rnp->gp_seq_needed = rcu_global.gp_seq;
		return;
	}
	if (rcu_gp_is_expedited()) {
		synchronize_rcu_expedited();
		return;
	}
	synchronize_rcu_normal();
}

void rcu_synchronize_expedited_vacuous()
{
	u64 snap = 0;
	vacuous_gp(&rcu_global.exp_seq, &snap);
}

void rcu_synchronize_normal_for_expedited() { synchronize_rcu_normal(); }

void cond_synchronize_rcu(u64 cookie)
{
	if (!poll_state_synchronize_rcu(cookie))
		synchronize_rcu();
}

u64 get_completed_synchronize_rcu() { return RCU_COOKIE_COMPLETED; }

void get_state_synchronize_rcu_full(rcu_gp_full_cookie* cookie)
{
	smp_mb();
	cookie->norm_seq = rcu_seqno_target(&rcu_root()->gp_seq);
	cookie->exp_seq = rcu_seqno_target(&rcu_global.exp_seq);
}

void start_poll_synchronize_rcu_full(rcu_gp_full_cookie* cookie)
{
	get_state_synchronize_rcu_full(cookie);
	(void)start_poll_synchronize_rcu();
}

bool poll_state_synchronize_rcu_full(const rcu_gp_full_cookie* cookie)
{
	smp_mb();
	if (cookie->norm_seq == RCU_COOKIE_COMPLETED || rcu_seqno_reached_exact(&rcu_root()->gp_seq, cookie->norm_seq) ||
	    cookie->exp_seq == RCU_COOKIE_COMPLETED || rcu_seqno_reached_exact(&rcu_global.exp_seq, cookie->exp_seq)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu_full(const rcu_gp_full_cookie* cookie)
{
	if (!poll_state_synchronize_rcu_full(cookie))
		synchronize_rcu();
}

void get_completed_synchronize_rcu_full(rcu_gp_full_cookie* cookie)
{
	cookie->norm_seq = RCU_COOKIE_COMPLETED;
	cookie->exp_seq = RCU_COOKIE_COMPLETED;
}

} // namespace tarvo
