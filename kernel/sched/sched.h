// The scheduler's own records: the per-CPU run queue, the class operations
// table and the class order, and the core operations the classes use.
//
// Lock order: a task's wake_lock, then run-queue locks (two of them in
// ascending CPU order). A run-queue lock is only ever held with interrupts
// off, and the scheduling entry holds its CPU's lock across the register
// switch: the incoming task releases it.
#pragma once

#include <tarvo/rcuwait.h>
#include <tarvo/sched.h>
#include <tarvo/stop_machine.h>

#include "fair.h"

namespace tarvo {

struct run_queue;
struct affinity_request;

// Enqueue flags.
constexpr int ENQUEUE_WAKEUP = 0x01;
constexpr int ENQUEUE_RESTORE = 0x02;
constexpr int ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_NOCLOCK = 0x08;
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
constexpr int ENQUEUE_MIGRATED = 0x40;
constexpr int ENQUEUE_INITIAL = ENQUEUE_INITIAL_FLAG;
constexpr int ENQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_RQ_SELECTED = 0x400;
// Dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x01;
constexpr int DEQUEUE_SAVE = 0x02;
constexpr int DEQUEUE_MOVE = 0x04;
constexpr int DEQUEUE_NOCLOCK = 0x08;
constexpr int DEQUEUE_SPECIAL = 0x10;
constexpr int DEQUEUE_DELAYED = 0x200;
// Wake flags.
constexpr int WF_EXEC = 0x02;
constexpr int WF_FORK = 0x04;
constexpr int WF_TTWU = 0x08;
constexpr int WF_MIGRATED = 0x20;
constexpr int WF_SELECTED = 0x80;

// clock_flags.
constexpr u32 RQCF_REQ_SKIP = 0x1;
constexpr u32 RQCF_ACT_SKIP = 0x2;
constexpr u32 RQCF_UPDATED = 0x4;

// A class's answer that tells the core to restart its class walk.
#define RETRY_TASK (reinterpret_cast<::tarvo::task_struct*>(~0UL))

// An operation queued while a class holds the run-queue lock, run when the
// lock section that queued it ends.
struct balance_callback {
	balance_callback* next;
	void (*func)(run_queue* rq);
};

// The 27 class operations in slot order; an empty slot is null.
struct scheduling_class {
	void (*enqueue)(run_queue* rq, task_struct* p, int flags);
	bool (*dequeue)(run_queue* rq, task_struct* p, int flags);
	void (*yield_current)(run_queue* rq);
	bool (*yield_to_task)(run_queue* rq, task_struct* p);
	void (*wakeup_preempt)(run_queue* rq, task_struct* p, int wake_flags);
	int (*balance)(run_queue* rq, task_struct* prev, void* cookie);
	task_struct* (*pick)(run_queue* rq);
	task_struct* (*pick_and_switch)(run_queue* rq, task_struct* prev);
	void (*put_prev)(run_queue* rq, task_struct* p, task_struct* next);
	void (*set_next)(run_queue* rq, task_struct* p, bool first);
	int (*select_cpu)(task_struct* p, int cpu, int wake_flags);
	void (*migrate)(task_struct* p, int new_cpu);
	void (*woken)(run_queue* rq, task_struct* p);
	void (*set_affinity)(task_struct* p, affinity_request* req);
	void (*rq_online)(run_queue* rq);
	void (*rq_offline)(run_queue* rq);
	run_queue* (*find_lock_target)(task_struct* p, run_queue* rq);
	void (*tick)(run_queue* rq, task_struct* p, int queued);
	void (*fork)(task_struct* p);
	void (*dead)(task_struct* p);
	void (*switching_to)(run_queue* rq, task_struct* p);
	void (*switched_from)(run_queue* rq, task_struct* p);
	void (*switched_to)(run_queue* rq, task_struct* p);
	void (*reweight)(run_queue* rq, task_struct* p, const fair_weight* weight);
	void (*prio_changed)(run_queue* rq, task_struct* p, int old_prio);
	unsigned int (*rr_interval)(run_queue* rq, task_struct* p);
	void (*update_current)(run_queue* rq);
	// The class's place in the order; smaller is higher.
	int order;
};

// The class order, highest first. The deadline and real-time classes are
// not built yet: their places are kept and every walk skips them.
enum sched_class_rank : int {
	SCHED_RANK_STOP,
	SCHED_RANK_DEADLINE,
	SCHED_RANK_RT,
	SCHED_RANK_FAIR,
	SCHED_RANK_IDLE,
	SCHED_RANK_COUNT,
};
extern const scheduling_class stop_class;
extern const scheduling_class fair_class;
extern const scheduling_class idle_class;
extern const scheduling_class* const sched_class_order[SCHED_RANK_COUNT];

[[nodiscard]] inline bool sched_class_above(const scheduling_class* a, const scheduling_class* b)
{
	return a->order < b->order;
}

struct run_queue {
	spinlock_t lock;
	u32 nr_queued; // tasks queued in all classes
	int wakelist_pending;
	u64 switch_count;
	fair_rq fair;
	s64 uninterruptible_count;
	task_struct* current_task; // also read without the lock
	void* active_server;
	task_struct* idle_task;
	task_struct* stop_task;
	unsigned long next_balance;
	mm_struct* lazy_mm;
	u32 clock_flags;
	u64 clock;
	u64 task_clock;
	u64 pelt_clock;
	u64 pelt_lost_idle;
	u64 pelt_clock_at_idle;
	u64 clock_at_idle;
	int iowait_count; // atomic
	u32 membarrier_flags;
	unsigned long capacity;
	unsigned long cpu_capacity; // what remains for fair tasks
	unsigned long misfit_load;
	balance_callback* balance_callbacks;
	u8 idle_at_tick;
	int cpu;
	int online;
	list_links fair_tasks;
	load_track rt_track;
	load_track dl_track;
	u64 idle_since;
	u64 avg_idle_ns;
	u64 max_newidle_cost;
	u32 pinned_count; // tasks here with migration disabled
	// The push of a pinned task once it re-enables migration: one at a
	// time (push_in_flight), through the stopper with push_request.
	int push_in_flight;
	stopper_work push_request;
	cpumask scratch_cpus;	// an affinity change's mask, under the lock
	rcuwait hotplug_waiter; // the hot-plug thread waiting for the CPU to empty
};

// The run queue of a CPU, and of the calling CPU.
[[nodiscard]] run_queue* cpu_rq(int cpu);
[[nodiscard]] run_queue* this_rq();
// Folds this CPU's active count into the load average (its tick, rq locked).
void loadavg_tick(run_queue* rq);
// A CPU coming up starts folding; a dead CPU's count leaves the sum.
void loadavg_cpu_starting(run_queue* rq);
void loadavg_migrate(run_queue* rq);
[[nodiscard]] inline run_queue* task_rq(const task_struct* p) { return cpu_rq(task_cpu(p)); }
[[nodiscard]] inline bool task_on_rq_queued(const task_struct* p) { return READ_ONCE(p->queue_state) == TASK_QUEUED; }
[[nodiscard]] inline bool task_current(const run_queue* rq, const task_struct* p) { return rq->current_task == p; }

// Locking (interrupts already off for the plain forms).
void runq_lock(run_queue* rq);
[[nodiscard]] bool runq_trylock(run_queue* rq);
void runq_unlock(run_queue* rq);
[[nodiscard]] unsigned long runq_lock_irqsave(run_queue* rq);
void runq_unlock_irqrestore(run_queue* rq, unsigned long flags);
void runq_unlock_irq(run_queue* rq);
void double_runq_lock(run_queue* a, run_queue* b);
void double_runq_unlock(run_queue* a, run_queue* b);
// wake_lock (interrupts saved into *flags), then the task's run queue.
[[nodiscard]] run_queue* task_runq_lock(task_struct* p, unsigned long* flags);
void task_runq_unlock(run_queue* rq, task_struct* p, unsigned long flags);
[[nodiscard]] run_queue* task_runq_lock_held(task_struct* p);

void runq_update_clock(run_queue* rq);
void runq_enqueue(run_queue* rq, task_struct* p, int flags);
bool runq_dequeue(run_queue* rq, task_struct* p, int flags);
void runq_activate(run_queue* rq, task_struct* p, int flags);
void runq_deactivate(run_queue* rq, task_struct* p, int flags);
void runq_put_prev(run_queue* rq, task_struct* p);
void runq_put_prev_set_next(run_queue* rq, task_struct* prev, task_struct* next);
void resched_running(run_queue* rq);

// Holds p off its queue and out of the CPU's current slot while its class,
// priority or allowed CPUs change, so the class sees the change whole, and
// puts it back as it ends (the matching enqueue flags have the same values:
// SAVE/RESTORE, MOVE, NOCLOCK). The run-queue lock is held throughout.
class task_change_guard {
public:
	task_change_guard(run_queue* rq, task_struct* p, int dequeue_flags)
		: rq_(rq), p_(p), flags_(dequeue_flags), queued_(task_on_rq_queued(p)), running_(task_current(rq, p))
	{
		if (queued_)
			(void)runq_dequeue(rq_, p_, flags_);
		if (running_)
			runq_put_prev(rq_, p_);
	}
	~task_change_guard()
	{
		if (queued_)
			runq_enqueue(rq_, p_, flags_);
		if (running_)
			p_->sched_class->set_next(rq_, p_, false);
	}
	task_change_guard(const task_change_guard&) = delete;
	task_change_guard& operator=(const task_change_guard&) = delete;

private:
	run_queue* rq_;
	task_struct* p_;
	int flags_;
	bool queued_;
	bool running_;
};
static_assert(DEQUEUE_SAVE == ENQUEUE_RESTORE && DEQUEUE_MOVE == ENQUEUE_MOVE && DEQUEUE_NOCLOCK == ENQUEUE_NOCLOCK);
void resched_on_cpu(int cpu);
void check_wakeup_preempt(run_queue* rq, task_struct* p, int wake_flags);
void balance_callbacks_run(run_queue* rq);

// The load-tracking clock, less the idle time it lost.
[[nodiscard]] inline u64 runq_pelt_now(const run_queue* rq) { return rq->pelt_clock - rq->pelt_lost_idle; }

// Priorities and classes.
void task_set_weight(task_struct* p, bool update);
[[nodiscard]] const scheduling_class* class_for_prio(unsigned int policy, int prio);
void class_switch_prepare(run_queue* rq, task_struct* p, const scheduling_class* prev_class);
void class_switch_notify(run_queue* rq, task_struct* p, const scheduling_class* prev_class, int old_prio);

// --- Migration and affinity ---

// A change of a task's allowed CPUs, built on the caller's stack.
constexpr u32 AFFINITY_CHECK = 0x1;	     // refuse tasks whose affinity is fixed
constexpr u32 AFFINITY_MIGRATE_DISABLE = 0x2; // only redirect effective_cpus
constexpr u32 AFFINITY_MIGRATE_ENABLE = 0x4;
constexpr u32 AFFINITY_USER = 0x8; // a user request: keep its mask as the task's user mask
struct affinity_request {
	const cpumask* new_mask;
	cpumask* user_mask; // exchanged with the task's user_cpus under AFFINITY_USER
	u32 flags;
};

// The move a stopper makes for an affinity change: p to dest, and the
// record that requesters wait on (null for exec's move).
struct migration_arg {
	task_struct* task;
	int dest_cpu;
	pending_move* pending;
};

[[nodiscard]] bool task_cpu_allowed(const task_struct* p, int cpu);
[[nodiscard]] int select_task_cpu(task_struct* p, int cpu, int* wake_flags);
[[nodiscard]] int select_fallback_cpu(int cpu, task_struct* p);
void task_set_cpu(task_struct* p, int cpu);
// Moves queued p from rq (locked) to cpu; returns cpu's queue, locked.
[[nodiscard]] run_queue* runq_move_task(run_queue* rq, task_struct* p, int cpu);
// The same when p may run on cpu; otherwise rq is returned unchanged.
[[nodiscard]] run_queue* migrate_to(run_queue* rq, task_struct* p, int cpu);
void set_affinity_common(task_struct* p, affinity_request* req);
void apply_affinity(task_struct* p, affinity_request* req);
void force_set_affinity(task_struct* p, const cpumask* mask);
int change_affinity(task_struct* p, affinity_request* req);
// A buffer for a user-requested mask (freed with kfree).
[[nodiscard]] cpumask* user_mask_alloc(int node);
int migration_stop_work(void* arg);
// The scheduling entry's step for a pinned task it switches away from.
void migrate_disable_switch(run_queue* rq, task_struct* prev);
[[nodiscard]] inline bool task_migration_disabled(const task_struct* p) { return p->migrate_disable_depth; }
// A run queue takes part in balancing while on-line (lock held).
void runq_set_online(run_queue* rq);
void runq_set_offline(run_queue* rq);
// Start-up built the first domains: hot-plug steps rebuild them from now on.
void sched_smp_ready_mark();
// Whether some CPU has an SMT sibling on-line.
[[nodiscard]] bool sched_smt_active();
// Whether the CPU is on its way down (the hot-plug walk's dying mask).
[[nodiscard]] bool cpu_is_dying(int cpu);

// The fair class, for the core and for start-up.
[[nodiscard]] inline task_struct* fair_task_of(fair_entity* e) { return entry_of(e, task_struct, fair); }
void fair_update_curr(run_queue* rq);
void fair_init_entity_avg(fair_entity* e);
void fair_post_init_entity_avg(task_struct* p);
task_struct* fair_pick_next_task(run_queue* rq, task_struct* prev, void* cookie);
void fair_idle_charge(run_queue* rq);

// Spreading fair tasks: the class's CPU choice, and the periodic balance
// the tick starts. The busiest CPU of a span and how many tasks to pull
// from it to this one (-1: none), over a view of the CPUs' running counts.
int fair_select_task_rq(task_struct* p, int prev_cpu, int wake_flags);
void sched_balance_trigger(run_queue* rq);
struct balance_view {
	unsigned int (*nr_running)(unsigned int cpu, const void* ctx);
	const void* ctx;
};
[[nodiscard]] int balance_pick_busiest(const balance_view* view, const cpumask* span, int this_cpu,
				       unsigned int* count);
// The same within one domain level: from the busiest group other than this
// CPU's, when it is busier by the level's imbalance percentage. And the
// level's interval in jiffies (longer while busy), at most max_interval.
struct sched_domain;
[[nodiscard]] int balance_pick_in_domain(const balance_view* view, const sched_domain* sd, int this_cpu,
					 unsigned int* count);
[[nodiscard]] unsigned long balance_interval_jiffies(const sched_domain* sd, bool busy, unsigned long max_interval);

// The run queue's copy of the membarrier state of the space it runs.
void membarrier_switch_mm(run_queue* rq, const mm_struct* next);

// The idle class's load-tracking step when the CPU goes idle.
void idle_pelt_update(run_queue* rq);

// Reports.
void report_schedule_while_atomic(task_struct* prev, unsigned int word);
[[nodiscard]] char task_state_letter(const task_struct* p);

} // namespace tarvo
