// Expedited grace periods: instead of waiting for CPUs to pass quiescent
// states on their own, the requester asks every CPU that may be inside a
// read-side section right away (a cross-CPU call), and waits only for
// those. Requests are serialised; one that finds its grace period already
// covered by another returns at once.
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/cpumask.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>

#include "tree.h"

namespace tarvo {

void rcu_synchronize_expedited_vacuous();
void rcu_synchronize_normal_for_expedited();
unsigned long rcu_exp_jiffies_till_stall_check();
void rcu_exp_stall_report(unsigned long waited);

u64 rcu_exp_batches_completed() { return __atomic_load_n(&rcu_global.exp_seq, __ATOMIC_RELAXED); }

static bool exp_done() { return !READ_ONCE(rcu_root()->exp_qsmask); }

// `rnp` locked with interrupts off; clears `mask` and climbs while nodes
// empty; unlocks.
static void report_exp_node(rcu_node* rnp, unsigned long mask, unsigned long flags)
{
	for (;;) {
		WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
		if (rnp->exp_qsmask || !rnp->parent)
			break;
		mask = rnp->group_bit;
		rcu_node_unlock(rnp);
		rnp = rnp->parent;
		rcu_node_lock(rnp);
	}
	bool done = !rnp->parent && !rnp->exp_qsmask;
	rcu_node_unlock_irqrestore(rnp, flags);
	if (done)
		swake_up_all(&rcu_global.exp_wq);
}

static void report_exp_cpu(rcu_cpu_data* rdp)
{
	rcu_node* leaf = rdp->leaf;
	unsigned long flags = rcu_node_lock_irqsave(leaf);
	WRITE_ONCE(rdp->qs_pending.exp, false);
	if (!(leaf->exp_qsmask & rdp->group_bit)) {
		rcu_node_unlock_irqrestore(leaf, flags);
		return;
	}
	report_exp_node(leaf, rdp->group_bit, flags);
}

void rcu_exp_report_pending()
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	if (READ_ONCE(rdp->qs_pending.exp) && rdp->leaf)
		report_exp_cpu(rdp);
}

// On the asked CPU, in the cross-CPU interrupt: a task outside any
// read-side section (no preemption or softirq count) or the idle loop is
// quiescent now; else the next context switch reports.
static void exp_handler(void*)
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	if (!READ_ONCE(rdp->qs_pending.exp))
		return;
	if (!(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK)) || ct_interrupted_idle()) {
		report_exp_cpu(rdp);
		return;
	}
	task_set_thread_flag(get_current(), TI_NEED_RESCHED);
	set_preempt_need_resched();
}

void rcu_exp_cpu_online(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	if (READ_ONCE(rdp->qs_pending.exp))
		report_exp_cpu(rdp);
}

// Marks every online CPU as owed; the caller's own CPU and idle CPUs are
// quiescent at once. Returns the CPUs to ask.
static void select_cpus(cpumask* ask)
{
	cpumask_clear(ask);
	unsigned int self = smp_processor_id();
	rcu_for_each_leaf(leaf) {
		unsigned long flags = rcu_node_lock_irqsave(leaf);
		leaf->exp_qsmaskinit = leaf->exp_qsmaskinitnext;
		unsigned long owed = 0;
		for (int cpu = leaf->cpu_lo; cpu <= leaf->cpu_hi; cpu++) {
			rcu_cpu_data* rdp = rcu_cpu(static_cast<unsigned int>(cpu));
			if (!(leaf->qsmaskinitnext & rdp->group_bit))
				continue;
			if (static_cast<unsigned int>(cpu) == self ||
			    !(ct_state_word(static_cast<unsigned int>(cpu)) & CT_RCU_WATCHING))
				continue;
			owed |= rdp->group_bit;
			WRITE_ONCE(rdp->qs_pending.exp, true);
			cpumask_set_cpu(static_cast<unsigned int>(cpu), ask);
		}
		WRITE_ONCE(leaf->exp_qsmask, owed);
		rcu_node_unlock_irqrestore(leaf, flags);
		if (owed) {
			for (rcu_node* up = leaf->parent, *below = leaf; up; below = up, up = up->parent) {
				flags = rcu_node_lock_irqsave(up);
				bool had = up->exp_qsmask;
				WRITE_ONCE(up->exp_qsmask, up->exp_qsmask | below->group_bit);
				rcu_node_unlock_irqrestore(up, flags);
				if (had)
					break;
			}
		}
	}
}

static void ask_cpus(const cpumask* ask)
{
	for (unsigned int cpu = cpumask_first(ask); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), ask)) {
		bool asked = smp_call_function_single(static_cast<int>(cpu), exp_handler, nullptr, 0) == 0;
		if (!asked) // gone offline meanwhile: nothing to wait for there
			report_exp_cpu(rcu_cpu(cpu));
	}
}

static void wait_exp_done()
{
	unsigned long start = jiffies;
	unsigned long timeout = rcu_exp_jiffies_till_stall_check();
	swait_entry wait;
	init_swait_entry(&wait);
	for (;;) {
		prepare_to_swait_exclusive(&rcu_global.exp_wq, &wait, TASK_IDLE);
		if (exp_done())
			break;
		if (!schedule_timeout(static_cast<long>(timeout)) && !exp_done()) {
			finish_swait(&rcu_global.exp_wq, &wait);
			rcu_exp_stall_report(jiffies - start);
			timeout = 3 * rcu_exp_jiffies_till_stall_check() + 3;
			init_swait_entry(&wait);
		}
	}
	finish_swait(&rcu_global.exp_wq, &wait);
}

void synchronize_rcu_expedited()
{
	WARN_ON_ONCE(!preemptible());
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		rcu_synchronize_expedited_vacuous();
		return;
	}
	if (rcu_gp_is_normal()) {
		rcu_synchronize_normal_for_expedited();
		return;
	}
	u64 s = rcu_seqno_target(&rcu_global.exp_seq);
	mutex_lock(&rcu_global.exp_mutex);
	if (rcu_seqno_reached(&rcu_global.exp_seq, s)) {
		mutex_unlock(&rcu_global.exp_mutex);
		smp_mb(); // what the covering grace period ordered is seen here
		return;
	}
	rcu_seqno_begin(&rcu_global.exp_seq);
	rcu_poll_gp_seq_start_unlocked(&rcu_global.gp_seq_polled_exp_snap);
	static cpumask ask;
	select_cpus(&ask);
	ask_cpus(&ask);
	wait_exp_done();
	rcu_poll_gp_seq_end_unlocked(&rcu_global.gp_seq_polled_exp_snap);
	rcu_seqno_finish(&rcu_global.exp_seq);
	mutex_unlock(&rcu_global.exp_mutex);
}

// There is no worker to drive an expedited grace period in the background:
// the polled forms request a normal one, which completes the same cookie.
u64 start_poll_synchronize_rcu_expedited() { return start_poll_synchronize_rcu(); }

void start_poll_synchronize_rcu_expedited_full(rcu_gp_full_cookie* cookie)
{
	get_state_synchronize_rcu_full(cookie);
	(void)start_poll_synchronize_rcu();
}

void cond_synchronize_rcu_expedited(u64 cookie)
{
	if (!poll_state_synchronize_rcu(cookie))
		synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(const rcu_gp_full_cookie* cookie)
{
	if (!poll_state_synchronize_rcu_full(cookie))
		synchronize_rcu_expedited();
}

} // namespace tarvo
