// Tree RCU grace periods ("rcu_sched"): the combining tree that gathers
// quiescent states from the CPUs, the grace-period kthread that starts
// grace periods, scans for lagging CPUs and ends them, and what the tick and
// the scheduler report. Callbacks are in tree_callbacks.cpp.
//
// The kernel does not preempt: a CPU passes a quiescent state when it
// switches tasks, idles, runs user code or reports one explicitly.
#include <asm/percpu.h>
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/cpumask.h>
#include <tarvo/hardirq.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/err.h>
#include <tarvo/kthread.h>
#include <tarvo/smp.h>

#include <tarvo/rcupdate_trace.h>
#include "tree.h"

namespace tarvo {

void resched_on_cpu(int cpu);

rcu_state rcu_global = {
	.name = "rcu_sched",
};

static DEFINE_PER_CPU(rcu_cpu_data, rcu_data);

rcu_cpu_data* rcu_cpu(unsigned int cpu) { return &per_cpu(rcu_data, cpu); }
rcu_cpu_data* rcu_this_cpu() { return &this_cpu_var(rcu_data); }

const char* rcu_gp_state_name(unsigned int state)
{
	static const char* const names[] = { "RCU_GP_IDLE",   "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS",
					     "RCU_GP_ONOFF",  "RCU_GP_INIT",     "RCU_GP_WAIT_FQS",
					     "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED" };
	return state < sizeof(names) / sizeof(names[0]) ? names[state] : "???";
}

void rcu_node_lock(rcu_node* rnp)
{
	spin_lock(&rnp->lock);
	smp_mb();
}

void rcu_node_unlock(rcu_node* rnp) { spin_unlock(&rnp->lock); }

unsigned long rcu_node_lock_irqsave(rcu_node* rnp)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_node_lock(rnp);
	return flags;
}

void rcu_node_unlock_irqrestore(rcu_node* rnp, unsigned long flags)
{
	rcu_node_unlock(rnp);
	local_irq_restore(flags);
}

static u64 read_seq(const u64* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static void write_seq(u64* p, u64 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

bool rcu_gp_in_progress() { return rcu_seqno_phase(rcu_seqno_read(&rcu_global.gp_seq)); }

// --- Geometry -------------------------------------------------------------------------------

static unsigned int geometry_cpus;

void rcu_tree_geometry()
{
	if (geometry_cpus) {
		WARN_ON_ONCE(geometry_cpus != nr_cpu_ids);
		return;
	}
	geometry_cpus = nr_cpu_ids;
	unsigned long d = 1 + nr_cpu_ids / 256;
	if (jiffies_till_first_fqs == ~0UL)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ~0UL)
		jiffies_till_next_fqs = d;
	rcu_adjust_jiffies_to_sched_qs();

	if (rcu_fanout_leaf != RCU_FANOUT_LEAF_DEFAULT || nr_cpu_ids != NR_CPUS)
		pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT ||
	    nr_cpu_ids > static_cast<unsigned int>(RCU_FANOUT * rcu_fanout_leaf)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		WARN_ON(1);
	}
	int ids = static_cast<int>(nr_cpu_ids);
	int leaves = (ids + rcu_fanout_leaf - 1) / rcu_fanout_leaf;
	int levels = leaves == 1 ? 1 : 2;
	int per_level[RCU_MAX_LEVELS] = { 1, leaves };
	if (levels == 1)
		per_level[0] = 1;
	if (levels < 1 || levels > RCU_MAX_LEVELS)
		panic("rcu_init_one: rcu_num_lvls out of range");
	rcu_global.num_levels = levels;
	rcu_global.num_nodes = levels == 1 ? 1 : 1 + leaves;
	rcu_global.level[0] = &rcu_global.node[0];
	if (levels == 2)
		rcu_global.level[1] = &rcu_global.node[1];

	// Spread per level, from the leaves up.
	int spread[RCU_MAX_LEVELS];
	int below = ids;
	for (int lv = levels - 1; lv >= 0; lv--) {
		if (rcu_fanout_exact)
			spread[lv] = lv == levels - 1 ? rcu_fanout_leaf : RCU_FANOUT;
		else
			spread[lv] = (below + per_level[lv] - 1) / per_level[lv];
		below = per_level[lv];
	}
	int stride = 1;
	for (int lv = levels - 1; lv >= 0; lv--) {
		stride *= spread[lv];
		for (int j = 0; j < per_level[lv]; j++) {
			rcu_node* rnp = rcu_global.level[lv] + j;
			spin_lock_init(&rnp->lock);
			spin_lock_init(&rnp->scan_funnel_lock);
			rnp->gp_seq = rnp->gp_seq_needed = rnp->completedqs = rcu_global.gp_seq;
			rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
			rnp->exp_qsmask = rnp->exp_qsmaskinit = rnp->exp_qsmaskinitnext = 0;
			rnp->cpu_lo = j * stride;
			rnp->cpu_hi = rnp->cpu_lo + stride - 1;
			if (rnp->cpu_hi >= ids)
				rnp->cpu_hi = ids - 1;
			rnp->level = static_cast<u8>(lv);
			if (lv == 0) {
				rnp->group_index = 0;
				rnp->group_bit = 0;
				rnp->parent = nullptr;
			} else {
				rnp->group_index = static_cast<u8>(j % spread[lv - 1]);
				rnp->group_bit = 1UL << rnp->group_index;
				rnp->parent = rcu_global.level[lv - 1] + j / spread[lv - 1];
			}
		}
	}

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_cpu_data* rdp = rcu_cpu(cpu);
		rcu_node* leaf = rcu_global.level[levels - 1];
		while (leaf->cpu_hi < static_cast<int>(cpu))
			leaf++;
		rdp->leaf = leaf;
		rdp->group_bit = 1UL << (cpu - static_cast<unsigned int>(leaf->cpu_lo));
	}

	if (dump_tree) {
		pr_info("rcu: rcu_node tree layout dump\n");
		for (int lv = 0; lv < levels; lv++) {
			pr_info("rcu:  ");
			for (int j = 0; j < per_level[lv]; j++) {
				rcu_node* rnp = rcu_global.level[lv] + j;
				pr_cont("%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi, rnp->group_index);
			}
			pr_cont("\n");
		}
	}
}

// --- Requesting grace periods and staging callbacks ----------------------------------------

// The leaf is locked. Returns whether the kthread must be woken.
bool rcu_request_gp(rcu_node* leaf, rcu_cpu_data* rdp, u64 s)
{
	bool wake = false;
	rcu_node* rnp = leaf;
	for (;; rnp = rnp->parent) {
		if (rnp != leaf)
			rcu_node_lock(rnp);
		bool started = rcu_seq_lt((s - 1) & ~RCU_SEQ_STATE_MASK, read_seq(&rnp->gp_seq));
		if (rcu_seq_ge(rnp->gp_seq_needed, s) || started ||
		    (rnp != leaf && rcu_seqno_phase(read_seq(&rnp->gp_seq))))
			goto unlock_out;
		write_seq(&rnp->gp_seq_needed, s);
		if (rcu_seqno_phase(read_seq(&rnp->gp_seq)))
			goto unlock_out; // its cleanup sees the request
		if (!rnp->parent)
			break;
		if (rnp != leaf)
			rcu_node_unlock(rnp);
	}
	// At the root.
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_global.gp_flags, static_cast<u16>(rcu_global.gp_flags | RCU_GP_FLAG_INIT));
	WRITE_ONCE(rcu_global.gp_req_activity, jiffies);
	wake = READ_ONCE(rcu_global.gp_thread) != nullptr;
unlock_out:
	if (rcu_seq_lt(s, rnp->gp_seq_needed)) {
		write_seq(&leaf->gp_seq_needed, rnp->gp_seq_needed);
		write_seq(&rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != leaf)
		rcu_node_unlock(rnp);
	return wake;
}

// The leaf is locked.
bool rcu_accelerate_cbs(rcu_node* leaf, rcu_cpu_data* rdp)
{
	if (!rcu_seg_list_pend_cbs(&rdp->cb_queue))
		return false;
	u64 s = rcu_seqno_target(&rcu_global.gp_seq);
	if (rcu_seg_list_accelerate(&rdp->cb_queue, s))
		return rcu_request_gp(leaf, rdp, s);
	return false;
}

// Interrupts off.
void rcu_accelerate_cbs_unlocked(rcu_node* leaf, rcu_cpu_data* rdp)
{
	u64 s = rcu_seqno_target(&rcu_global.gp_seq);
	if (!READ_ONCE(rdp->seq_wrapped) && rcu_seq_ge(READ_ONCE(rdp->gp_seq_needed), s)) {
		(void)rcu_seg_list_accelerate(&rdp->cb_queue, s);
		return;
	}
	rcu_node_lock(leaf);
	bool wake = rcu_accelerate_cbs(leaf, rdp);
	rcu_node_unlock(leaf);
	if (wake)
		rcu_gp_thread_wake();
}

// The leaf is locked.
bool rcu_advance_cbs(rcu_node* leaf, rcu_cpu_data* rdp)
{
	if (!rcu_seg_list_pend_cbs(&rdp->cb_queue))
		return false;
	rcu_seg_list_advance(&rdp->cb_queue, leaf->gp_seq);
	return rcu_accelerate_cbs(leaf, rdp);
}

static void overflow_check(rcu_cpu_data* rdp)
{
	constexpr u64 quarter = 1ULL << 62;
	rcu_node* leaf = rdp->leaf;
	if (rcu_seq_lt(rdp->gp_seq + quarter, read_seq(&leaf->gp_seq)))
		WRITE_ONCE(rdp->seq_wrapped, true);
	if (rcu_seq_lt(rdp->irq_probe_gp_seq + quarter, read_seq(&leaf->gp_seq)))
		rdp->irq_probe_gp_seq = leaf->gp_seq - quarter / 2;
}

// The leaf is locked; returns whether the kthread must be woken.
static bool note_gp_changes(rcu_node* leaf, rcu_cpu_data* rdp)
{
	bool wake;
	if (rdp->gp_seq == leaf->gp_seq && !rdp->seq_wrapped)
		return false;
	if (rcu_seqno_gp_ended(rdp->gp_seq, leaf->gp_seq) || rdp->seq_wrapped) {
		wake = rcu_advance_cbs(leaf, rdp);
		rdp->gp_waits_on_cpu = false;
	} else {
		wake = rcu_accelerate_cbs(leaf, rdp);
		if (rdp->gp_waits_on_cpu)
			rdp->gp_waits_on_cpu = leaf->qsmask & rdp->group_bit;
	}
	if (rcu_seqno_gp_begun(rdp->gp_seq, leaf->gp_seq) || rdp->seq_wrapped) {
		bool need = leaf->qsmask & rdp->group_bit;
		rdp->qs_pending.norm = need;
		rdp->gp_waits_on_cpu = need;
		rdp->gp_ticks = 0;
		rdp->softirq_count_at_start = softirq_stat(static_cast<unsigned int>(rdp->cpu), SOFTIRQ_RCU);
		WRITE_ONCE(rdp->last_forced_resched, jiffies);
	}
	rdp->gp_seq = leaf->gp_seq;
	if (rcu_seq_lt(rdp->gp_seq_needed, leaf->gp_seq_needed) || rdp->seq_wrapped)
		WRITE_ONCE(rdp->gp_seq_needed, leaf->gp_seq_needed);
	WRITE_ONCE(rdp->seq_wrapped, false);
	overflow_check(rdp);
	return wake;
}

void rcu_cpu_track_gp(rcu_cpu_data* rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_node* leaf = rdp->leaf;
	if ((rdp->gp_seq == read_seq(&leaf->gp_seq) && !READ_ONCE(rdp->seq_wrapped)) || !spin_trylock(&leaf->lock)) {
		local_irq_restore(flags);
		return;
	}
	smp_mb();
	bool wake = note_gp_changes(leaf, rdp);
	rcu_node_unlock_irqrestore(leaf, flags);
	if (wake)
		rcu_gp_thread_wake();
}

// --- Reporting quiescent states ------------------------------------------------------------

// `rnp` is locked with interrupts off; unlocks it.
static void report_node_qs(unsigned long mask, rcu_node* rnp, u64 gps, unsigned long flags)
{
	rcu_node* first = rnp;
	for (;;) {
		if ((mask && !(rnp->qsmask & mask)) || rnp->gp_seq != gps) {
			rcu_node_unlock_irqrestore(rnp, flags);
			return;
		}
		WARN_ON_ONCE(rnp != first && !rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			rcu_node_unlock_irqrestore(rnp, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->group_bit;
		if (!rnp->parent)
			break;
		rcu_node_unlock(rnp);
		rnp = rnp->parent;
		rcu_node_lock(rnp);
	}
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_global.gp_flags, static_cast<u16>(rcu_global.gp_flags | RCU_GP_FLAG_FQS));
	rcu_node_unlock_irqrestore(rnp, flags);
	rcu_gp_thread_wake();
}

void rcu_report_cpu_qs(rcu_cpu_data* rdp)
{
	rcu_node* leaf = rdp->leaf;
	unsigned long flags = rcu_node_lock_irqsave(leaf);
	if (rdp->qs_pending.norm || rdp->gp_seq != leaf->gp_seq || rdp->seq_wrapped) {
		// The quiescent state may belong to an older grace period.
		rdp->qs_pending.norm = true;
		rcu_node_unlock_irqrestore(leaf, flags);
		return;
	}
	rdp->gp_waits_on_cpu = false;
	if (!(leaf->qsmask & rdp->group_bit)) {
		rcu_node_unlock_irqrestore(leaf, flags);
		return;
	}
	WARN_ON_ONCE(rcu_accelerate_cbs(leaf, rdp));
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELEASE);
	report_node_qs(rdp->group_bit, leaf, leaf->gp_seq, flags);
}

static void cpu_note_qs(rcu_cpu_data* rdp)
{
	if (!READ_ONCE(rdp->qs_pending.norm) && !READ_ONCE(rdp->qs_pending.exp))
		return;
	WRITE_ONCE(rdp->qs_pending.norm, false);
	if (READ_ONCE(rdp->qs_pending.exp))
		rcu_exp_report_pending();
}

// --- Waking and forcing --------------------------------------------------------------------

void rcu_gp_thread_wake()
{
	task_struct* t = READ_ONCE(rcu_global.gp_thread);
	if ((get_current() == t && !in_hardirq() && !in_softirq()) || !READ_ONCE(rcu_global.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_global.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_global.gp_wake_seq, read_seq(&rcu_global.gp_seq));
	swake_up_one(&rcu_global.gp_wq);
}

void rcu_force_quiescent_state()
{
	if (!rcu_gp_in_progress())
		return;
	rcu_node* prev = nullptr;
	rcu_node* rnp = rcu_this_cpu()->leaf;
	for (; rnp; rnp = rnp->parent) {
		bool busy = READ_ONCE(rcu_global.gp_flags) & RCU_GP_FLAG_FQS;
		if (busy || !spin_trylock(&rnp->scan_funnel_lock)) {
			if (prev)
				spin_unlock(&prev->scan_funnel_lock);
			return;
		}
		if (prev)
			spin_unlock(&prev->scan_funnel_lock);
		prev = rnp;
	}
	rcu_node* root = rcu_root();
	unsigned long flags = rcu_node_lock_irqsave(root);
	spin_unlock(&root->scan_funnel_lock);
	if (READ_ONCE(rcu_global.gp_flags) & RCU_GP_FLAG_FQS) {
		rcu_node_unlock_irqrestore(root, flags);
		return;
	}
	WRITE_ONCE(rcu_global.gp_flags, static_cast<u16>(rcu_global.gp_flags | RCU_GP_FLAG_FQS));
	rcu_node_unlock_irqrestore(root, flags);
	rcu_gp_thread_wake();
}

// --- The polled sequence --------------------------------------------------------------------

// The root is locked.
static void poll_gp_seq_start(u64* snap)
{
	if (!rcu_seqno_phase(rcu_global.gp_seq_polled))
		rcu_seqno_begin(&rcu_global.gp_seq_polled);
	*snap = rcu_global.gp_seq_polled;
}

static void poll_gp_seq_end(u64* snap)
{
	if (*snap && *snap == rcu_global.gp_seq_polled) {
		rcu_seqno_finish(&rcu_global.gp_seq_polled);
		rcu_global.gp_seq_polled_snap = 0;
		rcu_global.gp_seq_polled_exp_snap = 0;
	} else {
		*snap = 0;
	}
}

void rcu_poll_gp_seq_start_unlocked(u64* snap)
{
	bool locked = READ_ONCE(rcu_global.online_cpu_count);
	unsigned long flags = 0;
	if (locked)
		flags = rcu_node_lock_irqsave(rcu_root());
	poll_gp_seq_start(snap);
	if (locked)
		rcu_node_unlock_irqrestore(rcu_root(), flags);
}

void rcu_poll_gp_seq_end_unlocked(u64* snap)
{
	bool locked = READ_ONCE(rcu_global.online_cpu_count);
	unsigned long flags = 0;
	if (locked)
		flags = rcu_node_lock_irqsave(rcu_root());
	poll_gp_seq_end(snap);
	if (locked)
		rcu_node_unlock_irqrestore(rcu_root(), flags);
}

u64 get_state_synchronize_rcu()
{
	smp_mb();
	return rcu_seqno_target(&rcu_global.gp_seq_polled);
}

u64 start_poll_synchronize_rcu()
{
	u64 cookie = get_state_synchronize_rcu();
	unsigned long flags;
	local_irq_save(flags);
	rcu_cpu_data* rdp = rcu_this_cpu();
	rcu_node* leaf = rdp->leaf;
	if (!leaf) { // before start-up: the call itself will be a grace period
		local_irq_restore(flags);
		return cookie;
	}
	rcu_node_lock(leaf);
	bool wake = rcu_request_gp(leaf, rdp, rcu_seqno_target(&rcu_global.gp_seq));
	rcu_node_unlock_irqrestore(leaf, flags);
	if (wake)
		rcu_gp_thread_wake();
	return cookie;
}

bool poll_state_synchronize_rcu(u64 cookie)
{
	if (cookie == RCU_COOKIE_COMPLETED || rcu_seqno_reached_exact(&rcu_global.gp_seq_polled, cookie)) {
		smp_mb();
		return true;
	}
	return false;
}

u64 rcu_get_gp_seq() { return read_seq(&rcu_global.gp_seq); }

// --- The grace-period kthread ---------------------------------------------------------------

// Sleeps on gp_wq until cond() holds or `timeout` jiffies passed; returns
// the jiffies left.
template <typename Cond>
static long gp_wait(Cond cond, long timeout)
{
	swait_entry wait;
	init_swait_entry(&wait);
	for (;;) {
		prepare_to_swait_exclusive(&rcu_global.gp_wq, &wait, TASK_IDLE);
		if (cond())
			break;
		if (timeout == MAX_SCHEDULE_TIMEOUT) {
			schedule();
			continue;
		}
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
	}
	finish_swait(&rcu_global.gp_wq, &wait);
	return timeout;
}

static void gp_activity_now() { WRITE_ONCE(rcu_global.gp_activity, jiffies); }

static void debug_delay(int delay)
{
	if (delay > 0 && !(rcu_seqno_count(rcu_global.gp_seq) %
			   static_cast<u64>(rcu_global.num_nodes * 3 * delay)))
		schedule_timeout_idle(delay);
}

static bool gp_init()
{
	gp_activity_now();
	rcu_node* root = rcu_root();
	unsigned long flags = rcu_node_lock_irqsave(root);
	if (!READ_ONCE(rcu_global.gp_flags)) {
		rcu_node_unlock_irqrestore(root, flags);
		return false;
	}
	WRITE_ONCE(rcu_global.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		rcu_node_unlock_irqrestore(root, flags);
		return false;
	}
	rcu_stall_arm(jiffies);
	rcu_seqno_begin(&rcu_global.gp_seq);
	poll_gp_seq_start(&rcu_global.gp_seq_polled_snap);
	rcu_node_unlock_irqrestore(root, flags);

	// Apply CPUs that came and went since the last grace period.
	WRITE_ONCE(rcu_global.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf(leaf) {
		local_irq_save(flags);
		spin_lock(&rcu_global.online_change_lock);
		rcu_node_lock(leaf);
		if (leaf->qsmaskinit != leaf->qsmaskinitnext) {
			bool was_empty = !leaf->qsmaskinit;
			leaf->qsmaskinit = leaf->qsmaskinitnext;
			bool now_empty = !leaf->qsmaskinit;
			for (rcu_node* up = leaf; was_empty != now_empty && up->parent; up = up->parent) {
				rcu_node* parent = up->parent;
				rcu_node_lock(parent);
				bool had = parent->qsmaskinit;
				if (now_empty) {
					WARN_ON_ONCE(parent->qsmask);
					parent->qsmaskinit &= ~up->group_bit;
				} else {
					parent->qsmaskinit |= up->group_bit;
				}
				bool stop = now_empty ? parent->qsmaskinit != 0 : had;
				rcu_node_unlock(parent);
				if (stop)
					break;
			}
		}
		rcu_node_unlock(leaf);
		spin_unlock(&rcu_global.online_change_lock);
		local_irq_restore(flags);
	}
	debug_delay(gp_preinit_delay);
	WRITE_ONCE(rcu_global.gp_state, RCU_GP_INIT);

	rcu_cpu_data* my = rcu_this_cpu();
	rcu_for_each_node(rnp) {
		debug_delay(gp_init_delay);
		flags = rcu_node_lock_irqsave(rnp);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		write_seq(&rnp->gp_seq, rcu_global.gp_seq);
		bool wake = false;
		if (rnp == my->leaf)
			wake = note_gp_changes(rnp, my);
		unsigned long gone = rcu_is_leaf(rnp) ? rnp->qsmask & ~rnp->qsmaskinitnext : 0;
		rnp->rcu_gp_init_mask = gone;
		if (gone)
			report_node_qs(gone, rnp, rnp->gp_seq, flags);
		else
			rcu_node_unlock_irqrestore(rnp, flags);
		if (wake)
			rcu_gp_thread_wake();
		cond_resched();
		gp_activity_now();
	}
	return true;
}

// Snapshot pass: a CPU idle now has passed a quiescent state.
static int watch_snapshot(rcu_cpu_data* rdp)
{
	int word = ct_state_word(static_cast<unsigned int>(rdp->cpu));
	rdp->watch_snapshot = word & ~CT_STATE_MASK;
	if (!(word & CT_RCU_WATCHING)) {
		overflow_check(rdp);
		return 1;
	}
	return 0;
}

static void print_offline_holdout(rcu_cpu_data* rdp)
{
	rcu_node* leaf = rdp->leaf;
	const char* fn = "rcu_watching_snap_recheck";
	pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, leaf->cpu_lo, leaf->cpu_hi,
		leaf->level, static_cast<long>(leaf->gp_seq), static_cast<long>(leaf->completedqs));
	for (rcu_node* r = leaf; r; r = r->parent)
		pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
			fn, r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit, r->qsmaskinitnext, r->rcu_gp_init_mask);
	pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", fn, rdp->cpu,
		cpumask_test_cpu(static_cast<unsigned int>(rdp->cpu), cpu_online_mask) ? '.' : 'o',
		static_cast<long>(rdp->online_gp_seq), rdp->online_gp_state, static_cast<long>(rdp->offline_gp_seq),
		rdp->offline_gp_state);
}

// Recheck pass: an extended quiescent state since the snapshot, or an
// offline CPU, ends the wait; else escalate what the CPU is asked for.
static int watch_recheck(rcu_cpu_data* rdp)
{
	int word = ct_state_word(static_cast<unsigned int>(rdp->cpu));
	if ((word & ~CT_STATE_MASK) != rdp->watch_snapshot) {
		overflow_check(rdp);
		return 1;
	}
	rcu_node* leaf = rdp->leaf;
	if (!(leaf->qsmaskinitnext & rdp->group_bit)) {
		WARN_ON_ONCE(1);
		print_offline_holdout(rdp);
		return 1;
	}
	unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
	unsigned long j = jiffies;
	long age = static_cast<long>(j - rcu_global.gp_start);
	bool past_resched = static_cast<long>(j - rcu_global.resched_due) > 0;
	if (!READ_ONCE(rdp->heavy_qs_wanted) && (age > static_cast<long>(2 * jtsq) || past_resched || rcu_global.cb_overload)) {
		WRITE_ONCE(rdp->heavy_qs_wanted, true);
		__atomic_store_n(&rdp->urgent_qs_wanted, true, __ATOMIC_RELEASE);
	} else if (age > static_cast<long>(jtsq)) {
		__atomic_store_n(&rdp->urgent_qs_wanted, true, __ATOMIC_RELEASE);
	}
	if (past_resched && static_cast<long>(j - (READ_ONCE(rdp->last_forced_resched) + jtsq)) > 0) {
		WRITE_ONCE(rdp->last_forced_resched, j);
		return -1;
	}
	return 0;
}

static void scan_leaves(int (*f)(rcu_cpu_data* rdp))
{
	gp_activity_now();
	rcu_global.scan_count++;
	WARN_ON_ONCE(rcu_global.stall_defer_scans > 3);
	if (rcu_global.stall_defer_scans) {
		if (rcu_global.stall_defer_scans == 1)
			WRITE_ONCE(rcu_global.stall_due, jiffies + rcu_jiffies_till_stall_check());
		rcu_global.stall_defer_scans--;
	}
	rcu_global.cb_overload = rcu_global.cb_overload_next;
	rcu_global.cb_overload_next = false;
	rcu_for_each_leaf(leaf) {
		cond_resched();
		unsigned long flags = rcu_node_lock_irqsave(leaf);
		rcu_global.cb_overload_next |= leaf->overload_mask != 0;
		if (!leaf->qsmask) {
			rcu_node_unlock_irqrestore(leaf, flags);
			continue;
		}
		unsigned long quiet = 0, resched = 0;
		for (int cpu = leaf->cpu_lo; cpu <= leaf->cpu_hi; cpu++) {
			rcu_cpu_data* rdp = rcu_cpu(static_cast<unsigned int>(cpu));
			if (!(leaf->qsmask & rdp->group_bit))
				continue;
			int ret = f(rdp);
			if (ret > 0) {
				quiet |= rdp->group_bit;
				WRITE_ONCE(rdp->heavy_qs_wanted, false);
				__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELEASE);
			} else if (ret < 0) {
				resched |= rdp->group_bit;
			}
		}
		if (quiet)
			report_node_qs(quiet, leaf, leaf->gp_seq, flags);
		else
			rcu_node_unlock_irqrestore(leaf, flags);
		for (int cpu = leaf->cpu_lo; cpu <= leaf->cpu_hi; cpu++)
			if (resched & (1UL << (cpu - leaf->cpu_lo)))
				resched_on_cpu(cpu);
	}
}

static bool root_quiet() { return !READ_ONCE(rcu_root()->qsmask); }

static void gp_fqs_loop()
{
	unsigned long j = READ_ONCE(jiffies_till_first_fqs);
	bool first = true;
	bool full_wait = true;
	for (;;) {
		bool overload = READ_ONCE(rcu_global.cb_overload);
		if (overload) {
			j = (j + 2) / 3;
			if (!j)
				j = 1;
		}
		if (full_wait || static_cast<long>(jiffies + j - rcu_global.scan_due) < 0) {
			WRITE_ONCE(rcu_global.scan_due, jiffies + j);
			WRITE_ONCE(rcu_global.kick_due, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_global.gp_state, RCU_GP_WAIT_FQS);
		if (!overload)
			(void)gp_wait([] { return (READ_ONCE(rcu_global.gp_flags) & RCU_GP_FLAG_FQS) || root_quiet(); },
				      static_cast<long>(j));
		WRITE_ONCE(rcu_global.gp_state, RCU_GP_DOING_FQS);
		if (root_quiet())
			return;
		u16 flags_seen = READ_ONCE(rcu_global.gp_flags);
		if (static_cast<long>(jiffies - rcu_global.scan_due) >= 0 ||
		    (flags_seen & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
			scan_leaves(first ? watch_snapshot : watch_recheck);
			if (flags_seen & RCU_GP_FLAG_FQS) {
				unsigned long f = rcu_node_lock_irqsave(rcu_root());
				WRITE_ONCE(rcu_global.gp_flags, static_cast<u16>(rcu_global.gp_flags & ~RCU_GP_FLAG_FQS));
				rcu_node_unlock_irqrestore(rcu_root(), f);
			}
			first = false;
			cond_resched();
			gp_activity_now();
			j = READ_ONCE(jiffies_till_next_fqs);
			full_wait = true;
		} else {
			cond_resched();
			gp_activity_now();
			long left = static_cast<long>(rcu_global.scan_due - jiffies);
			j = left > 0 ? static_cast<unsigned long>(left) : 1;
			full_wait = false;
		}
	}
}

void rcu_gp_cleanup_waiters();

static void gp_cleanup()
{
	gp_activity_now();
	rcu_node* root = rcu_root();
	unsigned long flags = rcu_node_lock_irqsave(root);
	rcu_global.gp_end = jiffies;
	unsigned long len = rcu_global.gp_end - rcu_global.gp_start;
	if (len > rcu_global.gp_max)
		rcu_global.gp_max = len;
	poll_gp_seq_end(&rcu_global.gp_seq_polled_snap);
	rcu_node_unlock_irqrestore(root, flags);

	// The number every node takes; the global word moves last.
	u64 next = (rcu_global.gp_seq | RCU_SEQ_STATE_MASK) + 1;
	bool need_more = false;
	rcu_cpu_data* my = rcu_this_cpu();
	rcu_for_each_node(rnp) {
		flags = rcu_node_lock_irqsave(rnp);
		WARN_ON_ONCE(rnp->qsmask);
		write_seq(&rnp->gp_seq, next);
		if (rnp == root)
			smp_mb();
		bool wake = false;
		if (rnp == my->leaf)
			wake = note_gp_changes(rnp, my);
		if (rcu_seq_lt(rnp->gp_seq, rnp->gp_seq_needed))
			need_more = true;
		else
			write_seq(&rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf(rnp) && rnp->overload_mask) {
			for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
				rcu_cpu_data* rdp = rcu_cpu(static_cast<unsigned int>(cpu));
				if ((rnp->overload_mask & rdp->group_bit) &&
				    !(rcu_overload_limit > 0 && rcu_seg_list_n_cbs(&rdp->cb_queue) >= rcu_overload_limit))
					rnp->overload_mask &= ~rdp->group_bit;
			}
		}
		rcu_node_unlock_irqrestore(rnp, flags);
		if (wake)
			rcu_gp_thread_wake();
		cond_resched();
		gp_activity_now();
		debug_delay(gp_cleanup_delay);
	}

	flags = rcu_node_lock_irqsave(root);
	rcu_seqno_finish(&rcu_global.gp_seq);
	WRITE_ONCE(rcu_global.gp_state, RCU_GP_IDLE);
	if (!need_more && rcu_seq_lt(root->gp_seq, root->gp_seq_needed))
		need_more = true;
	if (my->leaf != root)
		rcu_node_lock(my->leaf);
	bool requested = rcu_accelerate_cbs(my->leaf, my);
	if (my->leaf != root)
		rcu_node_unlock(my->leaf);
	if (!requested && need_more) {
		WRITE_ONCE(rcu_global.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_global.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_global.gp_flags, static_cast<u16>(rcu_global.gp_flags & RCU_GP_FLAG_INIT));
	}
	rcu_node_unlock_irqrestore(root, flags);
}

static int gp_thread_loop(void*)
{
	unsigned long flags = rcu_node_lock_irqsave(rcu_root());
	WRITE_ONCE(rcu_global.gp_activity, jiffies);
	WRITE_ONCE(rcu_global.gp_req_activity, jiffies);
	WRITE_ONCE(rcu_global.gp_thread, get_current());
	rcu_node_unlock_irqrestore(rcu_root(), flags);
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_global.gp_state, RCU_GP_WAIT_GPS);
			(void)gp_wait([] { return (READ_ONCE(rcu_global.gp_flags) & RCU_GP_FLAG_INIT) != 0; },
				      MAX_SCHEDULE_TIMEOUT);
			WRITE_ONCE(rcu_global.gp_state, RCU_GP_DONE_GPS);
			if (gp_init())
				break;
			cond_resched();
			gp_activity_now();
		}
		gp_fqs_loop();
		WRITE_ONCE(rcu_global.gp_state, RCU_GP_CLEANUP);
		gp_cleanup();
		cond_resched();
	}
	return 0;
}

static int rcu_spawn_gp_kthread()
{
	WRITE_ONCE(rcu_sched_ready, 1);
	// The thread publishes itself once it runs; a request made before
	// then is found pending by its first wait.
	if (IS_ERR_OR_NULL(kthread_run(gp_thread_loop, nullptr, rcu_global.name))) {
		WARN(1, "%s: Could not start grace-period kthread, OOM is now expected behavior\n", "rcu_spawn_gp_kthread");
		return 0;
	}
	WARN_ON(num_online_cpus() > 1);
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

// --- CPUs -------------------------------------------------------------------------------------

void rcu_cpu_prepare(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	rcu_node* root = rcu_root();
	unsigned long flags = rcu_node_lock_irqsave(root);
	rdp->len_at_last_check = 0;
	rdp->scan_count_seen = rcu_global.scan_count;
	rdp->blimit = rcu_blimit;
	ct_set_nesting(cpu, 1);
	if (!rcu_seg_list_is_enabled(&rdp->cb_queue))
		rcu_seg_list_init(&rdp->cb_queue);
	rcu_node_unlock(root);
	rcu_node* leaf = rdp->leaf;
	rcu_node_lock(leaf);
	rdp->gp_seq = leaf->gp_seq;
	rdp->gp_seq_needed = leaf->gp_seq;
	rdp->qs_pending.norm = true;
	rdp->gp_waits_on_cpu = false;
	rdp->irq_probe_gp_seq = leaf->gp_seq - 1;
	rcu_node_unlock_irqrestore(leaf, flags);
	rcu_global.online_cpu_count++;
}

void rcu_cpu_starting_report(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	if (rdp->start_reported)
		return;
	rdp->start_reported = true;
	spin_lock(&rcu_global.online_change_lock);
	if (!(ct_state_word(cpu) & CT_RCU_WATCHING))
		__atomic_fetch_add(&ct_cpu(cpu)->state, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	spin_lock(&rcu_global.barrier_entrain_lock);
	rcu_node* leaf = rdp->leaf;
	rcu_node_lock(leaf);
	WRITE_ONCE(leaf->qsmaskinitnext, leaf->qsmaskinitnext | rdp->group_bit);
	spin_unlock(&rcu_global.barrier_entrain_lock);
	if (!(leaf->exp_qsmaskinitnext & rdp->group_bit)) {
		leaf->exp_qsmaskinitnext |= rdp->group_bit;
		__atomic_fetch_add(&rcu_global.ncpus, 1, __ATOMIC_RELEASE);
	}
	overflow_check(rdp);
	rdp->online_gp_seq = rcu_global.gp_seq;
	rdp->online_gp_state = rcu_global.gp_state;
	if (WARN_ON_ONCE(leaf->qsmask & rdp->group_bit)) {
		WRITE_ONCE(rdp->heavy_qs_wanted, false);
		__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELEASE);
		report_node_qs(rdp->group_bit, leaf, leaf->gp_seq, arch_local_save_flags());
	} else {
		rcu_node_unlock(leaf);
	}
	spin_unlock(&rcu_global.online_change_lock);
	__atomic_store_n(&rdp->was_online, true, __ATOMIC_RELEASE);
}

void rcu_cpu_online(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	unsigned long flags = rcu_node_lock_irqsave(rdp->leaf);
	rdp->leaf->online_done_mask |= rdp->group_bit;
	rcu_node_unlock_irqrestore(rdp->leaf, flags);
	if (rcu_scheduler_active != RCU_SCHEDULER_INACTIVE)
		rcu_exp_cpu_online(cpu);
}

// "RCU/tree:online" going down: the CPU no longer counts as fully up.
int rcu_cpu_offline(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	unsigned long flags = rcu_node_lock_irqsave(rdp->leaf);
	rdp->leaf->online_done_mask &= ~rdp->group_bit;
	rcu_node_unlock_irqrestore(rdp->leaf, flags);
	return 0;
}

// "RCU/tree:prepare" going down, once the CPU is gone.
int rcu_cpu_dead(unsigned int cpu)
{
	(void)cpu;
	WRITE_ONCE(rcu_global.online_cpu_count, rcu_global.online_cpu_count - 1);
	return 0;
}

// On the outgoing CPU, interrupts off, from its idle loop: grace periods
// stop waiting for it. Its callbacks stay queued until a surviving CPU
// adopts them.
void rcu_cpu_dead_report(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	rcu_node* leaf = rdp->leaf;
	rcu_exp_report_pending();
	spin_lock(&rcu_global.online_change_lock);
	unsigned long flags = rcu_node_lock_irqsave(leaf);
	rdp->offline_gp_seq = rcu_global.gp_seq;
	rdp->offline_gp_state = rcu_global.gp_state;
	if (leaf->qsmask & rdp->group_bit) {
		WRITE_ONCE(rdp->heavy_qs_wanted, false);
		__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELEASE);
		report_node_qs(rdp->group_bit, leaf, leaf->gp_seq, flags);
		flags = rcu_node_lock_irqsave(leaf);
	}
	WRITE_ONCE(leaf->qsmaskinitnext, leaf->qsmaskinitnext & ~rdp->group_bit);
	rcu_node_unlock_irqrestore(leaf, flags);
	spin_unlock(&rcu_global.online_change_lock);
	rdp->start_reported = false;
}

// --- What the tick and the scheduler report -------------------------------------------------

bool rcu_pending_work(int user)
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	rcu_node* leaf = rdp->leaf;
	rcu_stall_tick_check(rdp);
	if (rdp->gp_waits_on_cpu && !READ_ONCE(rdp->qs_pending.norm) && rcu_gp_in_progress())
		return true;
	if (rcu_seg_list_ready_cbs(&rdp->cb_queue))
		return true;
	if (!rcu_gp_in_progress() && rcu_seg_list_is_enabled(&rdp->cb_queue) &&
	    !rcu_seg_list_restempty(&rdp->cb_queue, RCU_NEXT_READY_TAIL))
		return true;
	if (rdp->gp_seq != read_seq(&leaf->gp_seq) || READ_ONCE(rdp->seq_wrapped))
		return true;
	return false;
}

void rcu_tick_check(int user)
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	if (!rdp->leaf)
		return; // before start-up
	rdp->gp_ticks++;
	if (__atomic_load_n(&rdp->urgent_qs_wanted, __ATOMIC_ACQUIRE)) {
		if (!ct_interrupted_idle() && !user) {
			task_set_thread_flag(get_current(), TI_NEED_RESCHED);
			set_preempt_need_resched();
		}
		__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELAXED);
	}
	if (user || ct_interrupted_idle()) {
		cpu_note_qs(rdp);
		rcu_trace_task_check(get_current());
	}
	if (rcu_pending_work(user))
		rcu_core_kick();
}

void rcu_momentary_eqs()
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	int before = ct_state_word_this_cpu();
	ct_state_add_this_cpu(2 * CT_RCU_WATCHING);
	WARN_ON_ONCE(!(before & CT_RCU_WATCHING));
	rcu_exp_report_pending();
}

void rcu_note_context_switch(bool)
{
	rcu_trace_task_check(get_current());
	rcu_cpu_data* rdp = rcu_this_cpu();
	cpu_note_qs(rdp);
	if (__atomic_load_n(&rdp->urgent_qs_wanted, __ATOMIC_ACQUIRE)) {
		__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELAXED);
		if (READ_ONCE(rdp->heavy_qs_wanted))
			rcu_momentary_eqs();
	}
}

void rcu_all_qs()
{
	rcu_trace_task_check(get_current());
	rcu_cpu_data* rdp = rcu_this_cpu();
	if (!__atomic_load_n(&rdp->urgent_qs_wanted, __ATOMIC_RELAXED))
		return;
	preempt_disable();
	rdp = rcu_this_cpu();
	if (!__atomic_load_n(&rdp->urgent_qs_wanted, __ATOMIC_ACQUIRE)) {
		preempt_enable();
		return;
	}
	__atomic_store_n(&rdp->urgent_qs_wanted, false, __ATOMIC_RELAXED);
	if (READ_ONCE(rdp->heavy_qs_wanted)) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_eqs();
		local_irq_restore(flags);
	}
	cpu_note_qs(rdp);
	preempt_enable();
}

void rcu_softirq_qs()
{
	rcu_trace_task_check(get_current());
	cpu_note_qs(rcu_this_cpu());
	rcu_exp_report_pending();
}

} // namespace tarvo
