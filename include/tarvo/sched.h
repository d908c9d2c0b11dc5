// The task record and the scheduler's interface to the rest of the kernel.
//
// A task is one thread of execution with its own kernel stack. It is
// running or runnable (state 0), or sleeping in a state a waker may end;
// the scheduler picks among the runnable tasks of each CPU's run queue
// through the class order stop, deadline, real-time, fair, idle. There is
// no kernel preemption: a task in the kernel gives up the CPU only when it
// sleeps, calls schedule() or passes a rescheduling point.
//
// Lifetime: a task record lives while `refs` is positive; its kernel stack
// while `stack_refs` is. A dead task's last switch away drops the
// scheduler's hold on both.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/hlist.h>
#include <tarvo/llist.h>
#include <tarvo/pid.h>
#include <tarvo/ptrace_types.h>
#include <tarvo/rtmutex.h>
#include <tarvo/sched_entity.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal_types.h>
#include <tarvo/ktime.h>
#include <tarvo/spinlock.h>
#include <tarvo/time64.h>
#include <tarvo/wait.h>
#include <asm/thread_state.h>

namespace tarvo {

struct scheduling_class;
struct mm_struct;
enum hrtimer_mode : unsigned int;
struct kthread_control;
struct completion;
struct task_work_item;
struct pending_move;

// Thread flags: bit numbers in the first word of the task.
constexpr unsigned int TI_NOTIFY_RESUME = 1;
constexpr unsigned int TI_SIGPENDING = 2;
constexpr unsigned int TI_NEED_RESCHED = 3;
constexpr unsigned int TI_NEED_FPU_LOAD = 14;
constexpr unsigned int TI_NOTIFY_SIGNAL = 17;
constexpr unsigned int THREAD_POLLING = 21; // the idle task polls TI_NEED_RESCHED: no interrupt needed

// Task flags (`flags`).
constexpr unsigned int TF_IDLE = 0x00000002;
constexpr unsigned int TF_EXITING = 0x00000004;
constexpr unsigned int TF_IO_WORKER = 0x00000010;
constexpr unsigned int TF_WQ_WORKER = 0x00000020;
constexpr unsigned int TF_FORKNOEXEC = 0x00000040;
constexpr unsigned int TF_MEMALLOC = 0x00000800;
constexpr unsigned int TF_SUPERPRIV = 0x00000100;
constexpr unsigned int TF_SIGNALED = 0x00000400;
constexpr unsigned int TF_NPROC_EXCEEDED = 0x00001000;
constexpr unsigned int TF_USER_WORKER = 0x00004000;
constexpr unsigned int TF_NOFREEZE = 0x00008000;
constexpr unsigned int TF_KTHREAD = 0x00200000;
constexpr unsigned int TF_RANDOMIZE = 0x00400000; // randomise the address-space layout
constexpr unsigned int TF_NO_SETAFFINITY = 0x04000000;
constexpr unsigned int TF_PLUG_TIME_CACHED = 0x20000000;

// Task states beyond those of <tarvo/sched_sleep.h>.
constexpr unsigned int TASK_STOPPED = 0x0004;
constexpr unsigned int TASK_TRACED = 0x0008;
constexpr unsigned int TASK_PARKED = 0x0040;
constexpr unsigned int TASK_DEAD = 0x0080;
constexpr unsigned int TASK_WAKING = 0x0200;
constexpr unsigned int TASK_NOLOAD = 0x0400;
constexpr unsigned int TASK_NEW = 0x0800;
constexpr unsigned int TASK_RTLOCK_WAIT = 0x1000;
constexpr unsigned int TASK_FROZEN = 0x8000;
constexpr unsigned int TASK_IDLE = TASK_NOLOAD | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_SPECIAL = TASK_STOPPED | TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN;

// Scheduling policies.
constexpr unsigned int POLICY_NORMAL = 0;
constexpr unsigned int POLICY_FIFO = 1;
constexpr unsigned int POLICY_RR = 2;
constexpr unsigned int POLICY_BATCH = 3;
constexpr unsigned int POLICY_IDLE = 5;
constexpr unsigned int POLICY_DEADLINE = 6;

// Priorities: below 0 deadline, 0-99 real-time, 100-139 fair (120 + nice).
constexpr int MAX_RT_PRIO = 100;
constexpr int DEFAULT_PRIO = 120;
[[nodiscard]] constexpr int nice_to_prio(int nice) { return DEFAULT_PRIO + nice; }
[[nodiscard]] constexpr int prio_to_nice(int prio) { return prio - DEFAULT_PRIO; }

// queue_state.
constexpr unsigned int TASK_NOT_QUEUED = 0;
constexpr unsigned int TASK_QUEUED = 1;
constexpr unsigned int TASK_MIGRATING = 2;

// The lowest word of every kernel stack.
constexpr unsigned long STACK_END_MAGIC = 0x57ac6e9d;
constexpr unsigned long THREAD_STACK_SIZE = 0x4000;

constexpr unsigned int TASK_COMM_LEN = 16;

// A node on a CPU's remote wake list, marked as a wake-up entry of that
// CPU's cross-CPU call queue.
struct wakelist_entry {
	llist_link link;
	u32 type;
};
constexpr u32 WAKELIST_ENTRY_TYPE = 0x30;

struct task_struct {
	unsigned long thread_flags; // TI_ bits; first word, changed with atomic bit operations
	unsigned long syscall_work;
	unsigned int cpu; // the CPU the task is assigned to

	// --- Scheduling: state and place ---
	unsigned int state;	  // written by the task (full barrier) or under wake_lock
	unsigned int saved_state; // a state parked while waiting for a lock or frozen
	unsigned int flags;	  // TF_ bits
	int running_on_cpu;	  // 1 from being picked until the CPU has switched away
	unsigned int queue_state; // TASK_NOT_QUEUED, TASK_QUEUED, TASK_MIGRATING
	wakelist_entry wakelist_node;
	int recent_cpu;
	int wake_cpu_hint;
	int effective_prio;
	int nice_prio;
	int policy_prio;
	unsigned int rt_priority;
	unsigned int policy;
	const scheduling_class* sched_class;
	fair_entity fair;
	void* server; // the deadline server that picked the task, or null
	// The CPUs the task may run on. wake_lock and the run-queue lock are
	// both held to change them, so either lock keeps them stable.
	int allowed_cpu_count;
	const cpumask* effective_cpus; // allowed_cpus, or this CPU's one-CPU mask while pinned and switched out
	cpumask* user_cpus;	       // the mask the user last asked for (allocated), or null
	cpumask allowed_cpus;
	pending_move* affinity_pending; // a move of this task waited for (on the requester's stack)
	u16 migrate_disable_depth;	// nesting of migrate_disable(), changed only by the task itself
	u16 migrate_flags;		// bit 0: a push away from this CPU waits for migrate_enable()
	u8 reset_on_fork;
	u8 contributes_to_load;
	u8 migrated_event;
	u8 remote_wakeup;
	u8 io_waiting;
	u8 in_async_call; // running an asynchronous call's function
	unsigned long voluntary_switches;
	unsigned long involuntary_switches;
	spinlock_t wake_lock; // wake-ups, affinity and priority changes; before run-queue locks
	task_struct* wake_queue_next; // null: on no wake queue
	task_pi_state pi; // priority inheritance: boost waiters, donor, blocked_on; under wake_lock

	// --- Kernel stack and references ---
	void* stack; // THREAD_STACK_SIZE bytes, aligned to their size
	int stack_refs;
	int refs;
	int visible_refs;

	// --- Identity and resources ---
	list_links task_link; // the global task list, headed by the boot idle task
	int pid;  // the thread id's number in the initial namespace (0: idle)
	int tgid; // the thread group's
	// The identifiers the task uses, per pid_type, each with the task's
	// node on that identifier's users list; task-list lock, RCU readers.
	// The group's ids (types 1-3) move to the shared signal record when
	// thread groups arrive; kernel tasks each lead their own group.
	struct pid* task_pids[PIDTYPE_MAX];
	hlist_node pid_links[PIDTYPE_MAX];
	char command_name[TASK_COMM_LEN];
	// mm, fs and files are replaced or cleared (exec, unshare, exit) only
	// under the task lock, so another CPU that holds it may take a reference.
	spinlock_t task_lock_word; // the task lock; before an fs record's fs_lock
	mm_struct* mm;
	mm_struct* mm_in_use;
	struct fs_struct* fs; // root, working directory, umask; null: init_fs
	struct task_files* files; // the descriptor table
	// The path walk this task is in (innermost first through ws_outer):
	// where a link's own resolution moves the walk. Only the task itself.
	struct walk_state* walk_in_progress;
	kthread_control* kthread; // kernel threads: their control record
	// Credentials: objective (seen by others) and subjective (acted
	// with); replaced only by the task itself, read by others under RCU.
	const struct cred* real_cred;
	const struct cred* cred;
	task_signal_state sig; // handlers, group record, masks, private pending set
	task_trace_state trace; // tracer links and stop reports (the ptrace word is in sig)
	int exit_code;

	// --- Process tree and exit; the task-list lock guards the links ---
	task_struct* parent;	    // receives the exit notification (the tracer while traced)
	task_struct* origin_parent; // the creator, or who adopted the task
	list_links children;	    // tasks whose origin_parent is this one
	list_links sibling_link;    // in origin_parent->children
	list_links release_link;    // on an exit's list of tasks to release
	int exit_notify_signal;	    // sent to the parent at exit; 0 none, -1 for a thread
	unsigned int exit_phase;    // XS_ZOMBIE, XS_DEAD, XS_TRACE; 0 while alive
	int exit_status;	    // wait status: code << 8, or the killing signal
	// Whether child exits are ignored (the SIGCHLD disposition until
	// signal tables exist): an exiting child is then reaped at once.
	bool child_exit_ignored;
	completion* vfork_completion; // completed when the task lets go of its address space or exits
	unsigned long tid_set_addr, tid_clear_addr; // user words for the thread id at start and 0 at exit
	task_work_item* task_work_head; // pending task works, newest first; task_work_closed once exited
	u64 start_ns;

	// --- Tasks-trace RCU: this task's read-side state ---
	int trace_rcu_depth;		   // nesting; negative while leaving a section
	int trace_rcu_ipi_cpu;		   // CPU an inspection call went to, -1 none
	u32 trace_rcu_special;		   // byte 0 blocked, byte 1 qs_needed; changed by compare-and-swap
	list_links trace_rcu_holdout_link; // on the grace-period kthread's holdout list
	list_links trace_rcu_blocked_link; // on a CPU's blocked list, under that queue's lock
	int trace_rcu_blocked_cpu;

	x86_thread_state thread; // last: the architecture's register context
};

// The boot CPU's first task, which becomes its idle task.
extern task_struct init_task;

// The running task, and questions about it.
[[nodiscard]] inline bool task_thread_flag(const task_struct* p, unsigned int bit)
{
	return (__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) >> bit) & 1;
}
inline void task_set_thread_flag(task_struct* p, unsigned int bit)
{
	__atomic_fetch_or(&p->thread_flags, 1UL << bit, __ATOMIC_SEQ_CST);
}
inline void task_clear_thread_flag(task_struct* p, unsigned int bit)
{
	__atomic_fetch_and(&p->thread_flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}
// The calling task must reschedule.
[[nodiscard]] bool need_resched();
// The calling task's pid, whether it is its CPU's idle task, and its flags
// word (TF_*).
[[nodiscard]] int task_pid_nr_current();
[[nodiscard]] bool current_is_idle_task();
[[nodiscard]] unsigned int* current_task_flags();
// A task's command name and pid, and whether it is exiting.
[[nodiscard]] const char* task_comm(const task_struct* task);
[[nodiscard]] int task_pid_nr(const task_struct* task);
[[nodiscard]] bool task_is_exiting(const task_struct* task);
[[nodiscard]] inline bool is_idle_task(const task_struct* p) { return p->flags & TF_IDLE; }
[[nodiscard]] inline int task_cpu(const task_struct* p) { return static_cast<int>(READ_ONCE(p->cpu)); }
[[nodiscard]] inline int task_nice(const task_struct* p) { return prio_to_nice(p->nice_prio); }
[[nodiscard]] inline unsigned long* end_of_stack(const task_struct* p)
{
	return static_cast<unsigned long*>(p->stack);
}

// Wake queues: tasks collected under a lock and woken after it is
// dropped. A task is on at most one queue and holds a reference while
// queued.
struct wake_queue {
	task_struct* first;
	task_struct** last_link;
};
void wake_q_init(wake_queue* head);
void wake_q_add_task(wake_queue* head, task_struct* p);
// The caller's reference on p becomes the queue's (or is dropped).
void wake_q_add_task_safe(wake_queue* head, task_struct* p);
void wake_q_wake_all(wake_queue* head);
void wake_cpu_if_idle(int cpu);
// The remote wake list's ends on the target CPU: false when the CPU's idle
// task polls its reschedule flag (set instead of an interrupt); and the
// activation of a detached chain of wake-list nodes, oldest first.
[[nodiscard]] bool wakelist_prep_ipi(int cpu);
void wakelist_process(llist_link* first);
// Whether two CPUs share a last-level cache (or other resources), and the
// topology's answer to it.
[[nodiscard]] bool cpus_share_cache_check(int a, int b);
[[nodiscard]] bool cpus_share_resources_check(int a, int b);
void sched_set_cache_ids(int cpu, int llc, int share);
// Exec's new address space starts with no membarrier registration.
struct mm_struct;
void membarrier_exec_reset(mm_struct* mm);
// Makes task the CPU's stop-class task (null: none).
void set_stop_task(int cpu, task_struct* task);
int task_call_func_locked(task_struct* p, int (*func)(task_struct* p, void* arg), void* arg);
// The task running on a CPU, read under its run-queue lock (null if none).
[[nodiscard]] task_struct* cpu_curr_snapshot(int cpu);
// Makes a running task pass through the kernel exit path (signal delivery).
void kick_process(task_struct* p);
// Waits until p is off its CPU and its run queue in a state within mask:
// its voluntary switch count with bit 63 set, or 0 once it left the state.
[[nodiscard]] unsigned long task_wait_until_inactive(task_struct* p, unsigned int state_mask);

// Scheduling entries. schedule() and its sleeping forms are declared in
// <tarvo/sched_sleep.h>.
int __cond_resched();
int __cond_resched_lock(spinlock_t* lock);
void cond_resched();
void yield();
// The sleeps of priority-inheritance lock waiters, bracketed.
void pi_lock_pre_schedule();
void pi_lock_schedule();
void pi_lock_post_schedule();
// Sleeping locks call this where they would re-enable preemption.
void schedule_preempt_wrap();
[[nodiscard]] int yield_to(task_struct* p, bool preempt);
[[nodiscard]] bool single_task_running();

// Timed sleeps beyond schedule_timeout.
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// High-resolution sleeps: 0 when the time passed, -EINTR when woken first.
int schedule_hrtimeout_range_clock(const ktime_t* expires, u64 slack, hrtimer_mode mode, clockid_t clock);
int schedule_hrtimeout_range(const ktime_t* expires, u64 slack, hrtimer_mode mode);
int schedule_hrtimeout(const ktime_t* expires, hrtimer_mode mode);
void usleep_range_state(unsigned long min_us, unsigned long max_us, unsigned int state);

// Priorities.
void set_user_nice(task_struct* p, long nice);

// CPU affinity. set_cpus_allowed_ptr moves p off CPUs outside the mask
// before it returns (it may sleep): 0, -EINVAL (no usable CPU in the mask,
// or outside the possible CPUs for a user task) or -EBUSY (the caller
// narrows itself away from its CPU while pinned).
int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask);
// Pins the calling task to its CPU until the matching migrate_enable();
// pairs nest. An affinity change meanwhile takes effect at the enable.
void migrate_disable();
void migrate_enable();
// The user-requested mask at fork (dst's copy of src's; 0 or -ENOMEM) and
// when the task record is freed.
[[nodiscard]] int dup_user_cpus(task_struct* dst, const task_struct* src, int node);
void release_user_cpus(task_struct* p);
// At exec: moves the caller to the CPU its class prefers for a new image.
void exec_balance();

// Hooks called from outside the scheduler: the periodic tick (interrupts
// off), the idle loop's end of start-up, and the counters that reports read.
void sched_periodic_tick();
[[noreturn]] void cpu_idle_entry(int state);
// While enabled (counted), idle CPUs poll instead of halting.
void idle_force_poll_ctrl(bool enable);
void sched_start_boot();
void sched_clock_init();
// The object cache of task records, made once at start-up.
void task_caches_init();
[[nodiscard]] unsigned long cpu_switches(int cpu);
[[nodiscard]] unsigned long total_switches();
[[nodiscard]] u64 task_runtime_ns(task_struct* p);
void sched_show_task(task_struct* p);
// Dumps every task whose state is within the mask (0: all).
void show_state_filter_tasks(unsigned int state_mask);
[[nodiscard]] u64 sched_clock_cpu(int cpu);

// The task lock: guards the task's mm, fs and files pointers.
inline void task_lock(task_struct* p) __acquires(p->task_lock_word) { spin_lock(&p->task_lock_word); }
inline void task_unlock(task_struct* p) __releases(p->task_lock_word) { spin_unlock(&p->task_lock_word); }

// Task references.
inline void get_task_struct(task_struct* p) { __atomic_fetch_add(&p->refs, 1, __ATOMIC_RELAXED); }
void __put_task_struct(task_struct* p);
inline void put_task_struct(task_struct* p)
{
	if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) == 0)
		__put_task_struct(p);
}

// The calling task's last switch: it is dead, and the switch away from it
// releases its stack and the scheduler's hold on it.
[[noreturn]] void task_final_schedule();

} // namespace tarvo
