// Tree RCU's records, shared by the files of kernel/rcu: the combining tree
// of nodes that gathers quiescent states from the CPUs, the per-CPU state
// and the one global state record.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu.h>
#include <tarvo/rcu_seg_list.h>
#include <tarvo/rcu_seqno.h>
#include <tarvo/spinlock.h>
#include <tarvo/swait.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

constexpr int RCU_FANOUT = 64;
constexpr int RCU_FANOUT_LEAF_DEFAULT = 16;
constexpr int RCU_MAX_LEVELS = 2;
constexpr int RCU_MAX_LEAVES = (NR_CPUS + 1) / 2; // leaf fan-out at least 2
constexpr int RCU_NUM_NODES = 1 + RCU_MAX_LEAVES;

// gp_flags bits.
constexpr u16 RCU_GP_FLAG_INIT = 0x1;
constexpr u16 RCU_GP_FLAG_FQS = 0x2;
constexpr u16 RCU_GP_FLAG_OVLD = 0x4;

// Grace-period kthread states, as the diagnostics print them.
enum rcu_gp_state : u16 {
	RCU_GP_IDLE = 0,
	RCU_GP_WAIT_GPS = 1,
	RCU_GP_DONE_GPS = 2,
	RCU_GP_ONOFF = 3,
	RCU_GP_INIT = 4,
	RCU_GP_WAIT_FQS = 5,
	RCU_GP_DOING_FQS = 6,
	RCU_GP_CLEANUP = 7,
	RCU_GP_CLEANED = 8,
};
const char* rcu_gp_state_name(unsigned int state);

struct alignas(64) rcu_node {
	spinlock_t lock; // interrupts off; followed by a full barrier
	u64 gp_seq;
	u64 gp_seq_needed;
	u64 completedqs;
	unsigned long qsmask;          // children that still owe a quiescent state
	unsigned long rcu_gp_init_mask; // CPUs found offline at initialisation
	unsigned long qsmaskinit;      // children online at grace-period start
	unsigned long qsmaskinitnext;  // leaf: CPUs online now
	unsigned long exp_qsmask;
	unsigned long exp_qsmaskinit;
	unsigned long exp_qsmaskinitnext;
	unsigned long overload_mask;
	unsigned long online_done_mask;
	unsigned long group_bit;
	int cpu_lo, cpu_hi;
	u8 group_index, level;
	rcu_node* parent;
	alignas(64) spinlock_t scan_funnel_lock; // try-locks only
};

struct rcu_qs_pending {
	u8 norm;
	u8 exp;
};

struct rcu_cpu_data {
	u64 gp_seq;
	u64 gp_seq_needed;
	rcu_qs_pending qs_pending;
	bool gp_waits_on_cpu;
	bool was_online;
	bool seq_wrapped;
	bool start_reported;
	rcu_node* leaf;
	unsigned long group_bit;
	u64 gp_ticks;
	rcu_seg_list cb_queue;
	u64 invoked_count;
	long len_at_last_check;
	u64 scan_count_seen;
	long blimit;
	int watch_snapshot;
	bool heavy_qs_wanted;
	bool urgent_qs_wanted; // release / acquire
	u64 barrier_seen;
	rcu_callback barrier_cb;
	unsigned int softirq_count_at_start;
	u64 irq_probe_gp_seq;
	u64 offline_gp_seq, online_gp_seq;
	u16 offline_gp_state, online_gp_state;
	unsigned long last_forced_resched;
	int cpu;
};
rcu_cpu_data* rcu_cpu(unsigned int cpu);
rcu_cpu_data* rcu_this_cpu();

struct rcu_state {
	rcu_node node[RCU_NUM_NODES]; // breadth first: root, then leaves
	rcu_node* level[RCU_MAX_LEVELS];
	int num_levels;
	int num_nodes;
	int ncpus;
	int online_cpu_count;
	u64 gp_seq;
	u64 gp_max;
	task_struct* gp_thread;
	swait_queue_head gp_wq;
	u16 gp_flags;
	u16 gp_state;
	unsigned long gp_wake_time;
	u64 gp_wake_seq;
	u64 gp_seq_polled;
	u64 gp_seq_polled_snap;
	u64 gp_seq_polled_exp_snap;
	bool cb_overload, cb_overload_next;
	unsigned long scan_due;
	unsigned long kick_due;
	u64 scan_count;
	unsigned long gp_start, gp_end;
	unsigned long gp_activity, gp_req_activity;
	unsigned long stall_due, resched_due;
	int stall_defer_scans;
	u64 scan_count_at_start;
	spinlock_t online_change_lock;
	// Barrier (kernel/rcu/tree_callbacks.cpp).
	mutex barrier_run_mutex;
	spinlock_t barrier_entrain_lock;
	int barrier_pending;
	completion barrier_done;
	u64 barrier_gp_seq;
	// Expedited grace periods (kernel/rcu/tree_exp.cpp).
	mutex exp_mutex;
	u64 exp_seq;
	swait_queue_head exp_wq;
	const char* name;
};
extern rcu_state rcu_global;

inline rcu_node* rcu_root() { return &rcu_global.node[0]; }
#define rcu_for_each_node(rnp) for (rcu_node* rnp = ::tarvo::rcu_global.node; \
				    rnp < ::tarvo::rcu_global.node + ::tarvo::rcu_global.num_nodes; rnp++)
#define rcu_for_each_leaf(rnp) for (rcu_node* rnp = ::tarvo::rcu_global.level[::tarvo::rcu_global.num_levels - 1]; \
				    rnp < ::tarvo::rcu_global.node + ::tarvo::rcu_global.num_nodes; rnp++)
inline bool rcu_is_leaf(const rcu_node* rnp) { return rnp->level == rcu_global.num_levels - 1; }

// Node locks: a full barrier after each acquisition orders the quiescent
// states reported below with what the next holder does.
void rcu_node_lock(rcu_node* rnp);
void rcu_node_unlock(rcu_node* rnp);
unsigned long rcu_node_lock_irqsave(rcu_node* rnp);
void rcu_node_unlock_irqrestore(rcu_node* rnp, unsigned long flags);

// Modes and start-up state (kernel/rcu/update.cpp).
extern int rcu_scheduler_active; // 0 inactive, 1 initialising, 2 running
extern int rcu_sched_ready;
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_INIT = 1;
constexpr int RCU_SCHEDULER_RUNNING = 2;

// Parameters (kernel/rcu/params.cpp).
extern long rcu_blimit, rcu_qhimark, rcu_qlowmark, rcu_qovld;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs, jiffies_to_sched_qs;
extern bool rcu_kick_kthreads;
extern int rcu_normal_wake_from_gp;
extern bool use_softirq;
extern int kthread_prio;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern int rcu_normal, rcu_expedited, rcu_normal_after_boot;
extern int rcu_cpu_stall_suppress, rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_timeout, rcu_exp_cpu_stall_timeout;
void rcu_adjust_jiffies_to_sched_qs();
void rcu_print_start_up_notices();

// Grace periods (kernel/rcu/tree.cpp).
bool rcu_gp_in_progress();
bool rcu_request_gp(rcu_node* leaf, rcu_cpu_data* rdp, u64 s);
bool rcu_accelerate_cbs(rcu_node* leaf, rcu_cpu_data* rdp);
void rcu_accelerate_cbs_unlocked(rcu_node* leaf, rcu_cpu_data* rdp);
bool rcu_advance_cbs(rcu_node* leaf, rcu_cpu_data* rdp);
void rcu_cpu_track_gp(rcu_cpu_data* rdp);
void rcu_report_cpu_qs(rcu_cpu_data* rdp);
void rcu_gp_thread_wake();
void rcu_poll_gp_seq_start_unlocked(u64* snap);
void rcu_poll_gp_seq_end_unlocked(u64* snap);
void rcu_tree_geometry();
void rcu_cpu_prepare(unsigned int cpu);
void rcu_cpu_starting_report(unsigned int cpu);
void rcu_cpu_online(unsigned int cpu);
bool rcu_pending_work(int user);

// RCU's workqueues: "rcu_gp" (sleepable RCU) and "kvfree_rcu_reclaim"
// (batched frees); created at start-up, run once workers exist.
struct workqueue;
extern workqueue* rcu_gp_wq;
extern workqueue* rcu_reclaim_wq;

// Callbacks (kernel/rcu/tree_callbacks.cpp).
void rcu_core_kick();
void rcu_core_run();
extern long rcu_overload_limit;

// Freeing after a grace period (kernel/rcu/kvfree.cpp).
void kvfree_rcu_start_up();
void kvfree_rcu_scheduler_running();

// Expedited grace periods (kernel/rcu/tree_exp.cpp).
void rcu_exp_report_pending();
void rcu_exp_cpu_online(unsigned int cpu);

// Stall warnings (kernel/rcu/stall.cpp).
unsigned long rcu_jiffies_till_stall_check();
void rcu_stall_arm(unsigned long j);
void rcu_stall_tick_check(rcu_cpu_data* rdp);

// Context tracking (kernel/rcu/context_tracking.cpp), as RCU reads it.
int ct_state_word(unsigned int cpu);
int ct_state_word_this_cpu();
void ct_state_add_this_cpu(int v);
bool ct_interrupted_idle();
void ct_set_nesting(unsigned int cpu, long nesting);

// Synchronous waits: the callback that completes a waiter, and a wait for
// one grace period of the flavour whose enqueue function is `crcu`.
void wakeme_after_rcu(rcu_callback* head);
void wait_rcu_gp_through(void (*crcu)(rcu_callback* head, rcu_callback_t func));

} // namespace tarvo
