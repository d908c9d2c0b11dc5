// Tree RCU callbacks: queuing, the per-CPU core that runs them once their
// grace period ended (in the RCU softirq), the barrier, and start-up.
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/cpumask.h>
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_clock.h>
#include <tarvo/smp.h>
#include <tarvo/workqueue.h>

#include <tarvo/rcupdate_trace.h>
#include "tree.h"

namespace tarvo {

long rcu_overload_limit;
workqueue* rcu_gp_wq;
workqueue* rcu_reclaim_wq;

static bool cpu_online_now(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

static void update_overload_bit(rcu_cpu_data* rdp)
{
	if (rcu_overload_limit <= 0)
		return;
	bool over = rcu_seg_list_n_cbs(&rdp->cb_queue) >= rcu_overload_limit;
	rcu_node* leaf = rdp->leaf;
	if (over == static_cast<bool>(READ_ONCE(leaf->overload_mask) & rdp->group_bit))
		return;
	rcu_node_lock(leaf);
	if (over)
		leaf->overload_mask |= rdp->group_bit;
	else
		leaf->overload_mask &= ~rdp->group_bit;
	rcu_node_unlock(leaf);
}

void call_rcu(rcu_callback* head, rcu_callback_t func)
{
	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & (sizeof(void*) - 1));
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	rcu_cpu_data* rdp = rcu_this_cpu();
	if (!rcu_seg_list_is_enabled(&rdp->cb_queue)) {
		WARN_ON_ONCE(!(rcu_scheduler_active == RCU_SCHEDULER_INACTIVE && rcu_is_watching()));
		if (rcu_seg_list_empty(&rdp->cb_queue))
			rcu_seg_list_init(&rdp->cb_queue);
	}
	if (rdp->leaf)
		update_overload_bit(rdp);
	rcu_seg_list_enqueue(&rdp->cb_queue, head);
	if (!rcu_is_watching())
		rcu_core_kick();
	unsigned int cpu = smp_processor_id();
	if (rdp->leaf && !arch_irqs_disabled_flags(flags) && cpu_online_now(cpu) &&
	    rcu_seg_list_n_cbs(&rdp->cb_queue) > rdp->len_at_last_check + rcu_qhimark) {
		rcu_cpu_track_gp(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
		} else {
			rdp->blimit = 10000;
			if (READ_ONCE(rcu_global.scan_count) == rdp->scan_count_seen &&
			    rcu_seg_list_first_pend_cb(&rdp->cb_queue) != head)
				rcu_force_quiescent_state();
			rdp->scan_count_seen = READ_ONCE(rcu_global.scan_count);
			rdp->len_at_last_check = rcu_seg_list_n_cbs(&rdp->cb_queue);
		}
	}
	local_irq_restore(flags);
}

static void invoke_one(rcu_callback* head)
{
	rcu_callback_t f = head->func;
	WRITE_ONCE(head->func, nullptr);
	f(head);
}

void rcu_core_kick()
{
	if (!cpu_online_now(smp_processor_id()))
		return;
	raise_softirq_irqsave(SOFTIRQ_RCU);
}

static void invoke_batch(rcu_cpu_data* rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	long pending = rcu_seg_list_get_seglen(&rdp->cb_queue, RCU_DONE_TAIL);
	int div = READ_ONCE(rcu_divisor);
	div = div < 0 ? 7 : div > 62 ? 62 : div;
	long bl = rdp->blimit > (pending >> div) ? rdp->blimit : pending >> div;
	u64 tlimit = 0;
	if (in_softirq() && bl > 100) {
		long rrn = READ_ONCE(rcu_resched_ns);
		rrn = rrn < 1000000 ? 1000000 : rrn > 1000000000 ? 1000000000 : rrn;
		tlimit = local_clock() + static_cast<u64>(rrn);
	}
	rcu_cb_list done;
	rcu_cb_list_init(&done);
	rcu_seg_list_extract_done_cbs(&rdp->cb_queue, &done);
	local_irq_restore(flags);

	long count = 0;
	for (rcu_callback* head = rcu_cb_list_dequeue(&done); head; head = rcu_cb_list_dequeue(&done)) {
		count++;
		if (!head->func)
			pr_err("rcu: callback %p queued with no function\n", head);
		else
			invoke_one(head);
		if (count >= bl && (need_resched() || !is_idle_task(get_current())))
			break;
		if (tlimit && !(count & 31) && local_clock() >= tlimit)
			break;
	}

	local_irq_save(flags);
	rdp->invoked_count += static_cast<u64>(count);
	rcu_seg_list_insert_done_cbs(&rdp->cb_queue, &done);
	rcu_seg_list_add_len(&rdp->cb_queue, -count);
	long left = rcu_seg_list_n_cbs(&rdp->cb_queue);
	if (rdp->blimit >= 10000 && left <= rcu_qlowmark)
		rdp->blimit = rcu_blimit;
	if (left == 0 && rdp->len_at_last_check) {
		rdp->len_at_last_check = 0;
		rdp->scan_count_seen = READ_ONCE(rcu_global.scan_count);
	} else if (left < rdp->len_at_last_check - rcu_qhimark) {
		rdp->len_at_last_check = left;
	}
	WARN_ON_ONCE(!left && !rcu_seg_list_empty(&rdp->cb_queue));
	WARN_ON_ONCE(left && rcu_seg_list_empty(&rdp->cb_queue));
	WARN_ON_ONCE(!left && rcu_seg_list_n_segment_cbs(&rdp->cb_queue));
	WARN_ON_ONCE(!rcu_seg_list_empty(&rdp->cb_queue) && !rcu_seg_list_n_segment_cbs(&rdp->cb_queue));
	local_irq_restore(flags);
}

void rcu_core_run()
{
	unsigned int cpu = smp_processor_id();
	if (!cpu_online_now(cpu))
		return;
	rcu_cpu_data* rdp = rcu_this_cpu();
	WARN_ON_ONCE(!__atomic_load_n(&rdp->was_online, __ATOMIC_ACQUIRE));
	rcu_cpu_track_gp(rdp);
	if (rdp->gp_waits_on_cpu && !READ_ONCE(rdp->qs_pending.norm))
		rcu_report_cpu_qs(rdp);
	if (!rcu_gp_in_progress() && rcu_seg_list_is_enabled(&rdp->cb_queue)) {
		unsigned long flags;
		local_irq_save(flags);
		if (!rcu_seg_list_restempty(&rdp->cb_queue, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
		local_irq_restore(flags);
	}
	(void)rcu_jiffies_till_stall_check();
	if (rcu_seg_list_ready_cbs(&rdp->cb_queue) && READ_ONCE(rcu_sched_ready)) {
		invoke_batch(rdp);
		if (rcu_seg_list_ready_cbs(&rdp->cb_queue))
			rcu_core_kick();
	}
}

// --- Barrier ----------------------------------------------------------------------------------

static void barrier_callback(rcu_callback* head)
{
	__atomic_store_n(&head->next, head, __ATOMIC_RELEASE); // marks it run
	if (__atomic_sub_fetch(&rcu_global.barrier_pending, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&rcu_global.barrier_done);
}

// barrier_entrain_lock is held.
static void barrier_entrain(rcu_cpu_data* rdp)
{
	u64 gseq = READ_ONCE(rcu_global.barrier_gp_seq);
	u64 lseq = READ_ONCE(rdp->barrier_seen);
	if (rcu_seqno_phase(lseq) || !rcu_seqno_phase(gseq) || rcu_seqno_count(lseq) != rcu_seqno_count(gseq))
		return;
	rdp->barrier_cb.func = barrier_callback;
	if (rcu_seg_list_entrain(&rdp->cb_queue, &rdp->barrier_cb))
		__atomic_fetch_add(&rcu_global.barrier_pending, 1, __ATOMIC_RELAXED);
	WRITE_ONCE(rdp->barrier_seen, gseq);
}

static void barrier_entrain_here(void* info)
{
	auto* rdp = static_cast<rcu_cpu_data*>(info);
	WARN_ON_ONCE(rdp != rcu_this_cpu());
	spin_lock(&rcu_global.barrier_entrain_lock);
	barrier_entrain(rdp);
	spin_unlock(&rcu_global.barrier_entrain_lock);
}

void rcu_barrier()
{
	u64 s = rcu_seqno_target(&rcu_global.barrier_gp_seq);
	mutex_lock(&rcu_global.barrier_run_mutex);
	if (rcu_seqno_reached(&rcu_global.barrier_gp_seq, s)) {
		smp_mb();
		mutex_unlock(&rcu_global.barrier_run_mutex);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&rcu_global.barrier_entrain_lock, flags);
	rcu_seqno_begin(&rcu_global.barrier_gp_seq);
	u64 g = rcu_global.barrier_gp_seq;
	init_completion(&rcu_global.barrier_done);
	__atomic_store_n(&rcu_global.barrier_pending, 2, __ATOMIC_RELAXED);
	spin_unlock_irqrestore(&rcu_global.barrier_entrain_lock, flags);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_cpu_data* rdp = rcu_cpu(cpu);
		while (READ_ONCE(rdp->barrier_seen) != g) {
			spin_lock_irqsave(&rcu_global.barrier_entrain_lock, flags);
			if (!rcu_seg_list_n_cbs(&rdp->cb_queue)) {
				WRITE_ONCE(rdp->barrier_seen, g);
				spin_unlock_irqrestore(&rcu_global.barrier_entrain_lock, flags);
				break;
			}
			if (!rdp->leaf || !(READ_ONCE(rdp->leaf->qsmaskinitnext) & rdp->group_bit)) {
				barrier_entrain(rdp);
				WARN_ON_ONCE(READ_ONCE(rdp->barrier_seen) != g);
				spin_unlock_irqrestore(&rcu_global.barrier_entrain_lock, flags);
				break;
			}
			spin_unlock_irqrestore(&rcu_global.barrier_entrain_lock, flags);
			int ret;
			if (cpu == smp_processor_id()) {
				local_irq_save(flags);
				barrier_entrain_here(rdp);
				local_irq_restore(flags);
				ret = 0;
			} else {
				ret = smp_call_function_single(static_cast<int>(cpu), barrier_entrain_here, rdp, 1);
			}
			if (!ret) {
				WARN_ON_ONCE(READ_ONCE(rdp->barrier_seen) != g);
				break;
			}
			schedule_timeout_uninterruptible(1);
		}
	}
	if (__atomic_sub_fetch(&rcu_global.barrier_pending, 2, __ATOMIC_ACQ_REL) == 0)
		complete(&rcu_global.barrier_done);
	wait_for_completion(&rcu_global.barrier_done);
	rcu_seqno_finish(&rcu_global.barrier_gp_seq);
	g = READ_ONCE(rcu_global.barrier_gp_seq);
	for_each_possible_cpu(cpu)
		WRITE_ONCE(rcu_cpu(cpu)->barrier_seen, g);
	mutex_unlock(&rcu_global.barrier_run_mutex);
}

// --- A dead CPU's callbacks ---------------------------------------------------------------

// On a surviving CPU after `cpu` died: its callbacks join this CPU's list
// (a barrier in progress counts them there) and its list is disabled
// until it comes back.
void rcu_adopt_dead_cpu_cbs(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	unsigned long flags;
	spin_lock_irqsave(&rcu_global.barrier_entrain_lock, flags);
	if (rcu_seg_list_empty(&rdp->cb_queue)) {
		spin_unlock_irqrestore(&rcu_global.barrier_entrain_lock, flags);
		return;
	}
	WARN_ON_ONCE(READ_ONCE(rdp->leaf->qsmaskinitnext) & rdp->group_bit);
	barrier_entrain(rdp);
	rcu_cpu_data* my_rdp = rcu_this_cpu();
	rcu_node* my_leaf = my_rdp->leaf;
	rcu_node_lock(my_leaf);
	bool needwake = rcu_advance_cbs(my_leaf, rdp) || rcu_advance_cbs(my_leaf, my_rdp);
	rcu_seg_list_merge(&my_rdp->cb_queue, &rdp->cb_queue);
	spin_unlock(&rcu_global.barrier_entrain_lock);
	if (!needwake)
		needwake = rcu_advance_cbs(my_leaf, my_rdp);
	rcu_seg_list_disable(&rdp->cb_queue);
	WARN_ON_ONCE(rcu_seg_list_empty(&my_rdp->cb_queue) != !rcu_seg_list_n_cbs(&my_rdp->cb_queue));
	rcu_node_unlock(my_leaf);
	update_overload_bit(my_rdp);
	local_irq_restore(flags);
	if (needwake)
		rcu_gp_thread_wake();
	WARN_ONCE(rcu_seg_list_n_cbs(&rdp->cb_queue) || !rcu_seg_list_empty(&rdp->cb_queue),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  static_cast<unsigned long>(rcu_seg_list_n_cbs(&rdp->cb_queue)), rcu_seg_list_first_cb(&rdp->cb_queue));
}

// --- Start-up ---------------------------------------------------------------------------------

static void rcu_core_softirq() { rcu_core_run(); }

void rcu_tree_start_up()
{
	rcu_reclaim_wq = alloc_workqueue("kvfree_rcu_reclaim", WQ_ANY_CPU | WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_reclaim_wq);
	kvfree_rcu_start_up();
	rcu_print_start_up_notices();
	if (kthread_prio < 0 || kthread_prio > 99) {
		int old = kthread_prio;
		kthread_prio = kthread_prio < 0 ? 0 : 99;
		pr_alert("rcu: %s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio, old);
	}
	rcu_tree_geometry();
	__init_swait_queue_head(&rcu_global.gp_wq);
	__init_swait_queue_head(&rcu_global.exp_wq);
	mutex_init(&rcu_global.barrier_run_mutex);
	mutex_init(&rcu_global.exp_mutex);
	spin_lock_init(&rcu_global.barrier_entrain_lock);
	spin_lock_init(&rcu_global.online_change_lock);
	init_completion(&rcu_global.barrier_done);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_cpu_data* rdp = rcu_cpu(cpu);
		rdp->barrier_seen = rcu_global.barrier_gp_seq;
		rdp->offline_gp_seq = rdp->online_gp_seq = rcu_global.gp_seq;
		rdp->offline_gp_state = rdp->online_gp_state = RCU_GP_CLEANED;
		rdp->last_forced_resched = jiffies;
		rdp->cpu = static_cast<int>(cpu);
	}
	softirq_register_handler(SOFTIRQ_RCU, rcu_core_softirq);
	WARN_ON(num_online_cpus() > 1);
	cpu = smp_processor_id();
	rcu_cpu_prepare(cpu);
	rcu_cpu_starting_report(cpu);
	rcu_cpu_online(cpu);
	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	rcu_tasks_trace_start_up();
	rcu_overload_limit = rcu_qovld >= 0 ? rcu_qovld : 2 * rcu_qhimark;
}

} // namespace tarvo
