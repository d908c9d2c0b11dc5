// Tasks-trace RCU: sleepable read-side sections marked per task.
//
// The grace-period kthread "rcu_tasks_trace" collects candidate holdouts
// (the tasks running on CPUs and the tasks that blocked inside a section),
// examines each while it is pinned off-CPU, asks those still inside to
// report when they leave, and polls the holdout list with a slowly growing
// delay. Callbacks wait in per-CPU segmented lists; enqueues use CPU 0's
// queue (enqueue_limit 1), which is all one CPU needs.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/list.h>
#include <tarvo/log2.h>
#include <tarvo/moduleparam.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/rcu_seg_list.h>
#include <tarvo/rcu_seqno.h>
#include <tarvo/rcupdate_trace.h>
#include <tarvo/rcuwait.h>
#include <tarvo/smp.h>
#include <tarvo/timer.h>
#include "tree.h"

namespace tarvo {

namespace {

int rcu_task_stall_timeout = 60000;
int rcu_task_stall_info = 1000;
int rcu_task_stall_info_mult = 3;
int rcu_task_lazy_lim = 32;
int rcu_task_ipi_delay = 0;
int rcu_tasks_trace_lazy_ms = -1;
int rcu_task_enqueue_lim = -1;
int rcu_task_contend_lim = 100;
int rcu_task_collapse_lim = 10;
bool rcu_task_cb_adjust; // spread queues under contention, collapse when quiet
int rcu_task_cpu_ids;	 // highest possible CPU + 1

enum gp_state_t : int {
	RTGS_INIT, RTGS_WAIT_WAIT_CBS, RTGS_WAIT_GP, RTGS_PRE_WAIT_GP, RTGS_SCAN_TASKLIST,
	RTGS_POST_SCAN_TASKLIST, RTGS_WAIT_SCAN_HOLDOUTS, RTGS_SCAN_HOLDOUTS, RTGS_POST_GP,
	RTGS_WAIT_READERS, RTGS_INVOKE_CBS, RTGS_WAIT_CBS,
};
const char* const gp_state_names[] = {
	"RTGS_INIT", "RTGS_WAIT_WAIT_CBS", "RTGS_WAIT_GP", "RTGS_PRE_WAIT_GP", "RTGS_SCAN_TASKLIST",
	"RTGS_POST_SCAN_TASKLIST", "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS", "RTGS_POST_GP",
	"RTGS_WAIT_READERS", "RTGS_INVOKE_CBS", "RTGS_WAIT_CBS",
};

struct rcu_tasks_flavor;

struct rcu_tasks_cpu_queue {
	rcu_seg_list cb_queue;	 // under lock
	spinlock_t lock;
	unsigned long contention_jiffy;
	int contention_retries;
	timer_list lazy_wakeup_timer;
	int urgent_gps; // grace periods still to run without laziness
	rcu_callback barrier_cb;
	list_links blocked_tasks; // tasks that blocked inside a section; under lock
	int cpu;
	int index;
	rcu_tasks_flavor* flavor;
};

struct rcu_tasks_flavor {
	rcuwait kthread_wait;
	spinlock_t queue_global_lock;
	mutex gp_mutex;
	int gp_state;
	int gp_pause;
	int holdout_poll_start;
	unsigned long gp_jiffies;
	unsigned long gp_start;
	u64 flavour_gp_seq;
	unsigned long ipi_count, ipi_failures;
	task_struct* thread; // published with release order
	unsigned long lazy_delay;
	int enqueue_shift, enqueue_limit, dequeue_limit;
	u64 dequeue_cookie;
	mutex barrier_run_mutex;
	int barrier_pending; // atomic
	completion barrier_done;
	u64 barrier_gp_seq;
	unsigned long barrier_started;
	const char* name;
	const char* short_name;
};

rcu_tasks_cpu_queue trc_queues[NR_CPUS];
rcu_tasks_flavor trc = {
	.gp_pause = 1,
	.holdout_poll_start = 1,
	.lazy_delay = 25,
	.enqueue_shift = 9,
	.enqueue_limit = 1,
	.dequeue_limit = 1,
	.name = "RCU Tasks Trace",
	.short_name = "rcu_tasks_trace",
};

// The kthread's holdout list and its count: the kthread alone touches them.
list_links holdouts = { &holdouts, &holdouts };
unsigned long n_holdouts;

bool trc_ipi_outstanding[NR_CPUS]; // an inspection call to this CPU is outstanding

bool trc_cpu_online(int cpu) { return cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask); }

void set_gp_state(int s)
{
	WRITE_ONCE(trc.gp_state, s);
	WRITE_ONCE(trc.gp_jiffies, jiffies);
}

const char* gp_state_name(int s)
{
	return s >= 0 && s < static_cast<int>(ARRAY_SIZE(gp_state_names)) ? gp_state_names[s] : "???";
}

} // namespace

// --- The reader's slow path and the per-task protocol -----------------------------------

u8 rcu_trc_cmpxchg_need_qs(task_struct* t, u8 old, u8 new_qs)
{
	u32 cur = __atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED);
	for (;;) {
		u8 found = static_cast<u8>(cur >> TRC_NEED_QS_SHIFT);
		if (found != old)
			return found;
		u32 next = (cur & ~(0xffu << TRC_NEED_QS_SHIFT)) | (u32{ new_qs } << TRC_NEED_QS_SHIFT);
		if (__atomic_compare_exchange_n(&t->trace_rcu_special, &cur, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return old;
	}
}

static void trc_set_blocked(task_struct* t, bool on)
{
	if (on)
		__atomic_fetch_or(&t->trace_rcu_special, 1u, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&t->trace_rcu_special, ~TRC_BLOCKED_MASK, __ATOMIC_SEQ_CST);
}

void rcu_read_unlock_trace_special(task_struct* t)
{
	smp_mb();
	if (trc_need_qs(t) & TRC_NEED_QS) {
		u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS | TRC_NEED_QS_CHECKED, TRC_NEED_QS_CHECKED);
		WARN_ONCE(result != (TRC_NEED_QS | TRC_NEED_QS_CHECKED), "%s: result = %d",
			  "rcu_read_unlock_trace_special", result);
	}
	if (__atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED) & TRC_BLOCKED_MASK) {
		rcu_tasks_cpu_queue* q = &trc_queues[t->trace_rcu_blocked_cpu];
		unsigned long flags;
		spin_lock_irqsave(&q->lock, flags);
		list_del_init(&t->trace_rcu_blocked_link);
		trc_set_blocked(t, false);
		spin_unlock_irqrestore(&q->lock, flags);
	}
	WRITE_ONCE(t->trace_rcu_depth, 0);
}

static void rcu_tasks_trace_qs_blkd(task_struct* t)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_tasks_cpu_queue* q = &trc_queues[smp_processor_id()];
	spin_lock(&q->lock);
	t->trace_rcu_blocked_cpu = q->cpu;
	if (!q->blocked_tasks.next)
		INIT_LIST_HEAD(&q->blocked_tasks);
	list_add(&t->trace_rcu_blocked_link, &q->blocked_tasks);
	trc_set_blocked(t, true);
	spin_unlock(&q->lock);
	local_irq_restore(flags);
}

void rcu_trace_task_check(task_struct* t)
{
	int depth = READ_ONCE(t->trace_rcu_depth);
	if (trc_need_qs(t) == TRC_NEED_QS && depth == 0)
		rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS, TRC_NEED_QS_CHECKED);
	else if (depth && depth != TRC_DEPTH_LEAVING &&
		 !(__atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED) & TRC_BLOCKED_MASK))
		rcu_tasks_trace_qs_blkd(t);
}

void rcu_trace_task_fork(task_struct* t)
{
	t->trace_rcu_depth = 0;
	t->trace_rcu_ipi_cpu = -1;
	t->trace_rcu_special = 0;
	t->trace_rcu_blocked_cpu = 0;
	INIT_LIST_HEAD(&t->trace_rcu_holdout_link);
	INIT_LIST_HEAD(&t->trace_rcu_blocked_link);
}

void rcu_trace_task_exit(task_struct* t)
{
	rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
	int depth = READ_ONCE(t->trace_rcu_depth);
	WARN_ON_ONCE(depth);
	u32 special = __atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED);
	if (WARN_ON_ONCE((trc_need_qs(t) & TRC_NEED_QS) || (special & TRC_BLOCKED_MASK)))
		rcu_read_unlock_trace_special(t);
	else
		WRITE_ONCE(t->trace_rcu_depth, 0);
}

// --- Holdouts ------------------------------------------------------------------------------

static void trc_add_holdout(task_struct* t)
{
	if (!list_empty(&t->trace_rcu_holdout_link))
		return;
	get_task_struct(t);
	list_add(&t->trace_rcu_holdout_link, &holdouts);
	n_holdouts++;
}

static void trc_del_holdout(task_struct* t)
{
	if (list_empty(&t->trace_rcu_holdout_link))
		return;
	list_del_init(&t->trace_rcu_holdout_link);
	n_holdouts--;
	put_task_struct(t);
}

// Runs with t pinned: off its CPU, or running on this one.
static int trc_inspect_reader(task_struct* t, void*)
{
	if (READ_ONCE(t->running_on_cpu) && t != get_current() && trc_cpu_online(task_cpu(t)))
		return -22; // running elsewhere: try again later
	int depth = READ_ONCE(t->trace_rcu_depth);
	if (depth == 0) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		return 0;
	}
	if (depth < 0)
		return -22; // leaving its section
	if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED))
		trc_add_holdout(t);
	return 0;
}

static void trc_wait_for_one_reader(task_struct* t)
{
	if (__atomic_load_n(&t->trace_rcu_ipi_cpu, __ATOMIC_ACQUIRE) != -1)
		return;
	if (t == get_current()) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		WARN_ON_ONCE(READ_ONCE(t->trace_rcu_depth));
		return;
	}
	get_task_struct(t);
	int r = task_call_func_locked(t, trc_inspect_reader, nullptr);
	put_task_struct(t);
	if (!r)
		return;
	trc_add_holdout(t);
	// A reader running on another CPU is asked by a cross-CPU call once
	// cross-CPU calls exist; with one CPU a running task is the caller.
}

static void trc_reset(task_struct* t)
{
	rcu_trc_cmpxchg_need_qs(t, trc_need_qs(t), 0);
	smp_mb();
	WRITE_ONCE(t->trace_rcu_ipi_cpu, -1);
}

static void rcu_tasks_trace_pregp_step()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		WARN_ON_ONCE(READ_ONCE(trc_ipi_outstanding[cpu]));
	for_each_cpu(cpu, cpu_online_mask) {
		task_struct* t = cpu_curr_snapshot(static_cast<int>(cpu));
		if (t && t != trc.thread && list_empty(&t->trace_rcu_holdout_link)) {
			trc_reset(t);
			trc_add_holdout(t);
		}
	}
	for_each_possible_cpu(cpu) {
		rcu_tasks_cpu_queue* q = &trc_queues[cpu];
		list_links blocked;
		INIT_LIST_HEAD(&blocked);
		spin_lock_irq(&q->lock);
		if (q->blocked_tasks.next)
			list_splice_init(&q->blocked_tasks, &blocked);
		while (!list_empty(&blocked)) {
			task_struct* t = container_of(blocked.next, task_struct, trace_rcu_blocked_link);
			list_move(&t->trace_rcu_blocked_link, &q->blocked_tasks);
			get_task_struct(t);
			spin_unlock_irq(&q->lock);
			if (list_empty(&t->trace_rcu_holdout_link)) {
				trc_reset(t);
				trc_wait_for_one_reader(t);
			}
			put_task_struct(t);
			spin_lock_irq(&q->lock);
		}
		spin_unlock_irq(&q->lock);
	}
}

static void show_stalled_task_trace(task_struct* t, bool* firstreport)
{
	if (*firstreport) {
		pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
		*firstreport = false;
	}
	int cpu = task_cpu(t);
	bool ipi = READ_ONCE(t->trace_rcu_ipi_cpu) != -1;
	if (!READ_ONCE(t->running_on_cpu) || !trc_cpu_online(cpu)) {
		u8 qs = trc_need_qs(t);
		u32 special = __atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED);
		pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", task_pid_nr(t), ipi ? 'I' : '.',
			 is_idle_task(t) ? 'i' : '.', '.', (special & TRC_BLOCKED_MASK) ? 'B' : '.',
			 READ_ONCE(t->trace_rcu_depth), " !CN"[qs & 3], qs > 3 ? '?' : ' ', cpu,
			 trc_cpu_online(cpu) ? "" : "(offline)");
	} else {
		pr_alert("P%d: %c%c\n", task_pid_nr(t), ipi ? 'I' : '.', is_idle_task(t) ? 'i' : '.');
	}
	sched_show_task(t);
}

static void check_all_holdout_tasks_trace(bool needreport)
{
	bool firstreport = true;
	list_links* pos = holdouts.next;
	while (pos != &holdouts) {
		task_struct* t = container_of(pos, task_struct, trace_rcu_holdout_link);
		pos = pos->next;
		if (READ_ONCE(t->trace_rcu_ipi_cpu) == -1 && !(trc_need_qs(t) & TRC_NEED_QS_CHECKED))
			trc_wait_for_one_reader(t);
		if (__atomic_load_n(&t->trace_rcu_ipi_cpu, __ATOMIC_ACQUIRE) == -1 &&
		    trc_need_qs(t) == TRC_NEED_QS_CHECKED)
			trc_del_holdout(t);
		else if (needreport)
			show_stalled_task_trace(t, &firstreport);
		rcu_trace_task_check(get_current());
		cond_resched();
	}
	if (!needreport)
		return;
	if (firstreport)
		pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (READ_ONCE(trc_ipi_outstanding[cpu]))
			pr_alert("\tIPI outstanding to CPU %d\n", cpu);
}

static void rcu_tasks_trace_wait_gp()
{
	set_gp_state(RTGS_PRE_WAIT_GP);
	rcu_tasks_trace_pregp_step();
	set_gp_state(RTGS_SCAN_TASKLIST);
	set_gp_state(RTGS_POST_SCAN_TASKLIST);
	synchronize_rcu(); // tasks exiting from here on mark themselves examined

	unsigned long lastreport = jiffies, lastinfo = lastreport;
	long rtsi = READ_ONCE(rcu_task_stall_info);
	int fract = trc.holdout_poll_start;
	bool reported = false;
	while (!list_empty(&holdouts)) {
		set_gp_state(RTGS_WAIT_SCAN_HOLDOUTS);
		schedule_timeout_idle(fract);
		if (fract < 100)
			fract++;
		long rtst = READ_ONCE(rcu_task_stall_timeout);
		bool needreport = rtst > 0 && time_after(jiffies, lastreport + rtst);
		if (needreport) {
			lastreport = jiffies;
			reported = true;
		}
		set_gp_state(RTGS_SCAN_HOLDOUTS);
		check_all_holdout_tasks_trace(needreport);
		if (rtsi > 0 && !reported && time_after(jiffies, lastinfo + rtsi)) {
			lastinfo = jiffies;
			rtsi *= rcu_task_stall_info_mult;
			pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n",
				"rcu_tasks_wait_gp", trc.short_name, static_cast<unsigned long>(trc.flavour_gp_seq),
				jiffies - trc.gp_start);
		}
	}
	set_gp_state(RTGS_POST_GP);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		WARN_ON_ONCE(READ_ONCE(trc_ipi_outstanding[cpu]));
	smp_mb();
}

// --- Callbacks -----------------------------------------------------------------------------

static void wake_gp_kthread() { rcuwait_wake_up(&trc.kthread_wait); }

static void lazy_timer_fn(timer_list* timer)
{
	rcu_tasks_cpu_queue* q = container_of(timer, rcu_tasks_cpu_queue, lazy_wakeup_timer);
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	bool wake = !rcu_seg_list_empty(&q->cb_queue) && trc.lazy_delay;
	if (wake) {
		if (!q->urgent_gps)
			q->urgent_gps = 1;
		mod_timer(&q->lazy_wakeup_timer, jiffies + trc.lazy_delay);
	}
	spin_unlock_irqrestore(&q->lock, flags);
	if (wake)
		wake_gp_kthread();
}

// Contention on the enqueue lock: every CPU enqueues on its own queue.
static void trc_spread_queues()
{
	unsigned long flags;
	spin_lock_irqsave(&trc.queue_global_lock, flags);
	if (trc.enqueue_limit != rcu_task_cpu_ids) {
		WRITE_ONCE(trc.enqueue_shift, 0);
		WRITE_ONCE(trc.dequeue_limit, rcu_task_cpu_ids);
		__atomic_store_n(&trc.enqueue_limit, rcu_task_cpu_ids, __ATOMIC_RELEASE);
		pr_info("Switching %s to per-CPU callback queuing.\n", trc.name);
	}
	spin_unlock_irqrestore(&trc.queue_global_lock, flags);
}

// Few callbacks: enqueues go back to CPU 0 at once, dequeues shrink once a
// normal grace period shows that no enqueuer still uses the old limits.
static void trc_collapse_queues(long ncbs, long ncbsnonzero, bool gpdone)
{
	unsigned long flags;
	if (ncbs <= rcu_task_collapse_lim) {
		spin_lock_irqsave(&trc.queue_global_lock, flags);
		if (trc.enqueue_limit > 1) {
			WRITE_ONCE(trc.enqueue_shift, rcu_task_cpu_ids > 1 ? static_cast<int>(ilog2(static_cast<unsigned long>(rcu_task_cpu_ids - 1))) + 1 : 0);
			__atomic_store_n(&trc.enqueue_limit, 1, __ATOMIC_RELEASE);
			trc.dequeue_cookie = get_state_synchronize_rcu();
			gpdone = false;
			pr_info("Starting switch %s to CPU-0 callback queuing.\n", trc.name);
		}
		spin_unlock_irqrestore(&trc.queue_global_lock, flags);
	}
	if (ncbsnonzero || !gpdone)
		return;
	spin_lock_irqsave(&trc.queue_global_lock, flags);
	if (trc.enqueue_limit < trc.dequeue_limit) {
		WRITE_ONCE(trc.dequeue_limit, 1);
		pr_info("Completing switch %s to CPU-0 callback queuing.\n", trc.name);
	}
	if (trc.dequeue_limit == 1) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			if (cpu)
				WARN_ON_ONCE(rcu_seg_list_n_cbs(&trc_queues[cpu].cb_queue));
	}
	spin_unlock_irqrestore(&trc.queue_global_lock, flags);
}

void call_rcu_tasks_trace(rcu_callback* head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	unsigned int chosen = cpumask_next(static_cast<int>(smp_processor_id() >> trc.enqueue_shift) - 1,
					   cpu_possible_mask);
	WARN_ON_ONCE(chosen >= nr_cpu_ids);
	rcu_tasks_cpu_queue* q = &trc_queues[chosen < nr_cpu_ids ? chosen : 0];
	bool spread = false;
	if (!spin_trylock(&q->lock)) {
		spin_lock(&q->lock);
		if (q->contention_jiffy != jiffies) {
			q->contention_jiffy = jiffies;
			q->contention_retries = 0;
		}
		if (rcu_task_cb_adjust && ++q->contention_retries > rcu_task_contend_lim &&
		    __atomic_load_n(&trc.enqueue_limit, __ATOMIC_ACQUIRE) != rcu_task_cpu_ids)
			spread = true;
	}
	if (WARN_ON_ONCE(!rcu_seg_list_is_enabled(&q->cb_queue)))
		rcu_seg_list_init(&q->cb_queue);
	bool have_thread = __atomic_load_n(&trc.thread, __ATOMIC_ACQUIRE);
	long n = rcu_seg_list_n_cbs(&q->cb_queue);
	bool needwake = func == wakeme_after_rcu || (!have_thread && n == 0) || n == rcu_task_lazy_lim;
	if (!needwake && have_thread && !timer_pending(&q->lazy_wakeup_timer)) {
		if (trc.lazy_delay)
			mod_timer(&q->lazy_wakeup_timer, jiffies + trc.lazy_delay);
		else
			needwake = n == 0;
	}
	if (needwake)
		q->urgent_gps = 3;
	rcu_seg_list_enqueue(&q->cb_queue, head);
	spin_unlock(&q->lock);
	local_irq_restore(flags);
	if (spread)
		trc_spread_queues();
	if (needwake && have_thread)
		wake_gp_kthread();
}

// Bit 0: callbacks are ready to run; bit 1: a grace period is needed.
static int rcu_tasks_need_gpcb()
{
	int needgpcb = 0;
	bool gpdone = poll_state_synchronize_rcu(trc.dequeue_cookie);
	long ncbs = 0, ncbsnonzero = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (static_cast<int>(cpu) >= READ_ONCE(trc.dequeue_limit))
			break;
		rcu_tasks_cpu_queue* q = &trc_queues[cpu];
		if (rcu_seg_list_empty(&q->cb_queue))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&q->lock, flags);
		long n = rcu_seg_list_n_cbs(&q->cb_queue);
		ncbs += n;
		if (cpu)
			ncbsnonzero += n;
		rcu_seg_list_advance(&q->cb_queue, rcu_seqno_read(&trc.flavour_gp_seq));
		(void)rcu_seg_list_accelerate(&q->cb_queue, rcu_seqno_target(&trc.flavour_gp_seq));
		if (q->urgent_gps > 0 && rcu_seg_list_pend_cbs(&q->cb_queue)) {
			if (trc.lazy_delay)
				q->urgent_gps--;
			needgpcb |= 3;
		} else if (rcu_seg_list_empty(&q->cb_queue)) {
			q->urgent_gps = 0;
		}
		if (rcu_seg_list_ready_cbs(&q->cb_queue))
			needgpcb |= 1;
		spin_unlock_irqrestore(&q->lock, flags);
	}
	if (rcu_task_cb_adjust)
		trc_collapse_queues(ncbs, ncbsnonzero, gpdone);
	return needgpcb;
}

static void rcu_tasks_invoke_cbs(rcu_tasks_cpu_queue* q)
{
	if (rcu_seg_list_empty(&q->cb_queue))
		return;
	rcu_cb_list ready;
	rcu_cb_list_init(&ready);
	spin_lock_irq(&q->lock);
	rcu_seg_list_advance(&q->cb_queue, rcu_seqno_read(&trc.flavour_gp_seq));
	rcu_seg_list_extract_done_cbs(&q->cb_queue, &ready);
	spin_unlock_irq(&q->lock);
	long len = 0;
	for (rcu_callback* head = rcu_cb_list_dequeue(&ready); head; head = rcu_cb_list_dequeue(&ready)) {
		local_bh_disable();
		head->func(head);
		local_bh_enable();
		len++;
		cond_resched();
	}
	spin_lock_irq(&q->lock);
	rcu_seg_list_add_len(&q->cb_queue, -len);
	(void)rcu_seg_list_accelerate(&q->cb_queue, rcu_seqno_target(&trc.flavour_gp_seq));
	spin_unlock_irq(&q->lock);
}

// --- The grace-period kthread ----------------------------------------------------------------

static void rcu_tasks_one_gp(bool midboot)
{
	mutex_lock(&trc.gp_mutex);
	int needgpcb;
	if (midboot) {
		needgpcb = 2;
	} else {
		mutex_unlock(&trc.gp_mutex);
		set_gp_state(RTGS_WAIT_CBS);
		rcuwait_wait(&trc.kthread_wait, TASK_IDLE, [&] { return (needgpcb = rcu_tasks_need_gpcb()) != 0; });
		mutex_lock(&trc.gp_mutex);
	}
	if (needgpcb & 2) {
		set_gp_state(RTGS_WAIT_GP);
		trc.gp_start = jiffies;
		rcu_seqno_begin(&trc.flavour_gp_seq);
		rcu_tasks_trace_wait_gp();
		rcu_seqno_finish(&trc.flavour_gp_seq);
	}
	set_gp_state(RTGS_INVOKE_CBS);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (static_cast<int>(cpu) < READ_ONCE(trc.dequeue_limit))
			rcu_tasks_invoke_cbs(&trc_queues[cpu]);
	mutex_unlock(&trc.gp_mutex);
}

static int rcu_tasks_thread_loop(void*)
{
	__atomic_store_n(&trc.thread, get_current(), __ATOMIC_RELEASE);
	for (;;) {
		rcu_tasks_one_gp(false);
		schedule_timeout_idle(trc.gp_pause);
	}
	return 0;
}

void synchronize_rcu_tasks_trace()
{
	if (!READ_ONCE(rcu_scheduler_active)) {
		WARN_ONCE(1, "synchronize_%s() called too soon", trc.short_name);
		return;
	}
	if (__atomic_load_n(&trc.thread, __ATOMIC_ACQUIRE))
		wait_rcu_gp_through(call_rcu_tasks_trace);
	else
		rcu_tasks_one_gp(true);
}

static void rcu_barrier_tasks_trace_cb(rcu_callback* head)
{
	rcu_tasks_cpu_queue* q = container_of(head, rcu_tasks_cpu_queue, barrier_cb);
	WRITE_ONCE(q->barrier_cb.next, &q->barrier_cb); // marks it done for the state dump
	if (__atomic_sub_fetch(&trc.barrier_pending, 1, __ATOMIC_SEQ_CST) == 0)
		complete(&trc.barrier_done);
}

void rcu_barrier_tasks_trace()
{
	u64 s = rcu_seqno_target(&trc.barrier_gp_seq);
	mutex_lock(&trc.barrier_run_mutex);
	if (rcu_seqno_reached(&trc.barrier_gp_seq, s)) {
		mutex_unlock(&trc.barrier_run_mutex);
		return;
	}
	trc.barrier_started = jiffies;
	rcu_seqno_begin(&trc.barrier_gp_seq);
	init_completion(&trc.barrier_done);
	__atomic_store_n(&trc.barrier_pending, 2, __ATOMIC_SEQ_CST);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (static_cast<int>(cpu) >= READ_ONCE(trc.dequeue_limit))
			break;
		rcu_tasks_cpu_queue* q = &trc_queues[cpu];
		q->barrier_cb.func = rcu_barrier_tasks_trace_cb;
		q->barrier_cb.next = nullptr;
		spin_lock_irq(&q->lock);
		if (rcu_seg_list_entrain(&q->cb_queue, &q->barrier_cb))
			__atomic_add_fetch(&trc.barrier_pending, 1, __ATOMIC_SEQ_CST);
		else
			q->barrier_cb.next = &q->barrier_cb;
		spin_unlock_irq(&q->lock);
	}
	if (__atomic_sub_fetch(&trc.barrier_pending, 2, __ATOMIC_SEQ_CST) == 0)
		complete(&trc.barrier_done);
	wake_gp_kthread();
	wait_for_completion(&trc.barrier_done);
	rcu_seqno_finish(&trc.barrier_gp_seq);
	mutex_unlock(&trc.barrier_run_mutex);
}

task_struct* get_rcu_tasks_trace_gp_kthread() { return __atomic_load_n(&trc.thread, __ATOMIC_ACQUIRE); }

void rcu_tasks_trace_get_gp_data(int* flags, unsigned long* gp_seq)
{
	*flags = 0;
	*gp_seq = static_cast<unsigned long>(rcu_seqno_read(&trc.flavour_gp_seq));
}

// --- Diagnostics -------------------------------------------------------------------------------

void show_rcu_tasks_trace_gp_kthread()
{
	bool havecbs = false, haveurgent = false, haveurgentcbs = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		bool cbs = !rcu_seg_list_empty(&trc_queues[cpu].cb_queue);
		bool urgent = READ_ONCE(trc_queues[cpu].urgent_gps) != 0;
		havecbs |= cbs;
		haveurgent |= urgent;
		haveurgentcbs |= cbs && urgent;
	}
	int s = READ_ONCE(trc.gp_state);
	pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c%c%c l:%lu N%lu h:%lu/%lu/%lu\n", trc.short_name,
		gp_state_name(s), s, jiffies - READ_ONCE(trc.gp_jiffies),
		static_cast<unsigned long>(rcu_seqno_read(&trc.flavour_gp_seq)), trc.ipi_failures, trc.ipi_count,
		get_rcu_tasks_trace_gp_kthread() ? 'k' : '.', havecbs ? 'C' : '.', haveurgent ? 'u' : '.',
		haveurgentcbs ? 'U' : '.', trc.lazy_delay, READ_ONCE(n_holdouts), 0UL, 0UL, 0UL);
}

void rcu_tasks_trace_torture_stats_print(const char* tt, const char* tf)
{
	unsigned long j = jiffies;
	int s = READ_ONCE(trc.gp_state);
	pr_alert("%s%s Tasks%s RCU g%ld gp_start %lu gp_jiffies %lu gp_state %d (%s).\n", tt, tf, "",
		 static_cast<long>(rcu_seqno_read(&trc.flavour_gp_seq)), j - trc.gp_start, j - trc.gp_jiffies, s,
		 gp_state_name(s));
	pr_alert("\tEnqueue shift %d limit %d Dequeue limit %d gpseq %lu.\n", trc.enqueue_shift, trc.enqueue_limit,
		 trc.dequeue_limit, static_cast<unsigned long>(trc.dequeue_cookie));
	pr_alert("\tCallback counts:");
	bool any = false;
	cpumask pending_barrier = {};
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		long n = rcu_seg_list_n_cbs(&trc_queues[cpu].cb_queue);
		if (n) {
			pr_cont(" %d:%ld", cpu, n);
			any = true;
		}
		if (READ_ONCE(trc_queues[cpu].barrier_cb.next) != &trc_queues[cpu].barrier_cb)
			cpumask_set_cpu(cpu, &pending_barrier);
	}
	if (any)
		pr_cont(".\n");
	else
		pr_cont(" (none).\n");
	pr_alert("\tBarrier seq %lu start %lu count %d holdout CPUs ", static_cast<unsigned long>(trc.barrier_gp_seq),
		 j - trc.barrier_started, READ_ONCE(trc.barrier_pending));
	if (cpumask_empty(&pending_barrier))
		pr_cont("(none).\n");
	else
		pr_cont(" %*pbl.\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&pending_barrier));
}

// --- Start-up ------------------------------------------------------------------------------

void rcu_tasks_trace_start_up()
{
	WARN_ON(num_online_cpus() > 1);
	rcu_trace_task_fork(&init_task); // the boot task's record, before any reader
	if (rcu_task_stall_info_mult < 1 || rcu_task_stall_info_mult > 10) {
		rcu_task_stall_info_mult = rcu_task_stall_info_mult < 1 ? 1 : 10;
		pr_info("rcu: \tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
			rcu_task_stall_info_mult);
	}
	rcuwait_init(&trc.kthread_wait);
	spin_lock_init(&trc.queue_global_lock);
	mutex_init(&trc.gp_mutex);
	mutex_init(&trc.barrier_run_mutex);
	init_completion(&trc.barrier_done);
	unsigned int cpu, last = 0;
	for_each_possible_cpu(cpu) {
		rcu_tasks_cpu_queue* q = &trc_queues[cpu];
		spin_lock_init(&q->lock);
		if (rcu_seg_list_empty(&q->cb_queue))
			rcu_seg_list_init(&q->cb_queue);
		timer_setup(&q->lazy_wakeup_timer, lazy_timer_fn, 0);
		q->urgent_gps = 1;
		q->barrier_cb.next = &q->barrier_cb;
		q->index = static_cast<int>(cpu);
		q->cpu = static_cast<int>(cpu);
		q->flavor = &trc;
		INIT_LIST_HEAD(&q->blocked_tasks);
		last = cpu;
	}
	if (rcu_task_enqueue_lim < 0) {
		rcu_task_enqueue_lim = 1;
		rcu_task_cb_adjust = true;
	} else if (rcu_task_enqueue_lim == 0) {
		rcu_task_enqueue_lim = 1;
	}
	int ids = static_cast<int>(last) + 1;
	rcu_task_cpu_ids = ids;
	int lim = rcu_task_enqueue_lim < ids ? rcu_task_enqueue_lim : ids;
	int shift = ilog2(static_cast<unsigned long>(ids / lim));
	if ((static_cast<int>(last) >> shift) >= lim)
		shift++;
	trc.enqueue_shift = shift;
	trc.enqueue_limit = trc.dequeue_limit = lim;
	pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n",
		"rcu_init_tasks_generic", shift, lim, rcu_task_cb_adjust, ids);
}

static int rcu_spawn_tasks_trace_kthread()
{
	if (rcu_tasks_trace_lazy_ms >= 0)
		trc.lazy_delay = msecs_to_jiffies(static_cast<unsigned int>(rcu_tasks_trace_lazy_ms));
	if (IS_ERR_OR_NULL(kthread_run(rcu_tasks_thread_loop, nullptr, trc.short_name)))
		pr_warn("%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
			"rcu_spawn_tasks_kthread_generic", trc.name);
	return 0;
}
core_initcall(rcu_spawn_tasks_trace_kthread);

module_param_named("rcupdate.", rcu_task_stall_timeout, rcu_task_stall_timeout, int, 0644);
module_param_named("rcupdate.", rcu_task_stall_info, rcu_task_stall_info, int, 0644);
module_param_named("rcupdate.", rcu_task_stall_info_mult, rcu_task_stall_info_mult, int, 0444);
module_param_named("rcupdate.", rcu_task_lazy_lim, rcu_task_lazy_lim, int, 0444);
module_param_named("rcupdate.", rcu_task_ipi_delay, rcu_task_ipi_delay, int, 0644);
module_param_named("rcupdate.", rcu_task_enqueue_lim, rcu_task_enqueue_lim, int, 0444);
module_param_named("rcupdate.", rcu_task_contend_lim, rcu_task_contend_lim, int, 0444);
module_param_named("rcupdate.", rcu_task_collapse_lim, rcu_task_collapse_lim, int, 0444);
module_param_named("rcupdate.", rcu_tasks_trace_lazy_ms, rcu_tasks_trace_lazy_ms, int, 0444);

} // namespace tarvo
