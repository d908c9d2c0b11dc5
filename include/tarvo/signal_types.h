// The records that hold signal state: a thread group's handler table and
// signal record, the pending sets and their queued entries, and each
// task's own part (masks, private pending set, alternate stack, job
// control, restart record).
//
// Lock rule: the handler table's `lock` (taken with interrupts off) guards
// the actions, every pending set of the tasks that use the table, their
// blocked masks, the job-control words and the group's stop and exit
// state. The signal-pending thread flag is changed under it and read
// without it on the way to user mode, which re-checks under the lock.
//
// Lifetime: a handler table lives while `count` tasks use it, a signal
// record while `refs` does; both are freed by the last task's release.
#pragma once

#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/rlimit.h>
#include <tarvo/rwsem.h>
#include <tarvo/signal_records.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct task_struct;

// A queued signal with its information; bit 0 of flags marks an entry
// owned by a timer (not freed when dequeued).
constexpr u32 SIGQUEUE_PREALLOC = 1;
struct sigqueue {
	list_links link;
	u32 flags;
	struct ucounts* charged; // the user counts charged for it; null when returned
	ksiginfo info;
};

// A pending set: the signals, and the entries queued for some of them in
// arrival order.
struct sig_pending {
	list_links list;
	u64 signal;
};

struct sighand_table {
	spinlock_t lock;
	int count;
	waitqueue_head signalfd_wqh;
	sig_action action[SIGNAL_COUNT];
};

// Group flags.
constexpr unsigned int SG_STOP_STOPPED = 0x1, SG_STOP_CONTINUED = 0x2, SG_GROUP_EXIT = 0x4, SG_CLD_STOPPED = 0x10,
			SG_CLD_CONTINUED = 0x20, SG_UNKILLABLE = 0x40;
constexpr unsigned int SG_STOP_MASK = 0x33;

// One fork in progress: group-wide signals sent meanwhile are collected
// here and become the child's shared pending set.
struct multiprocess_entry {
	list_links node;
	u64 signal;
};

struct signal_group {
	int refs;
	int live;	   // threads not yet exited
	int nr_threads;
	int quick_threads; // threads that have not started their exit
	list_links thread_head;
	task_struct* curr_target; // the last thread chosen for a group-wide signal
	sig_pending shared_pending;
	list_links multiprocess;
	int group_exit_code;
	int group_stop_count;
	unsigned int flags; // SG_*
	// The thread executing a program while the group's other threads are
	// made to exit, and how many of them it still waits to see released
	// (-1 while it waits for the old leader to become a zombie). Changed
	// under the handler table's lock and the task-list lock; read under
	// either.
	task_struct* group_exec_task;
	int exec_wait_count;
	bool leader_reported; // the zombie leader was told to its parent (task-list lock)
	bool is_child_subreaper;
	bool has_child_subreaper;
	bool session_leader; // set by setsid, never cleared (task-list lock)
	// Resource limits; changed under the handler table's lock, read
	// without it by the group's own threads.
	rlimit_set limits = initial_rlimits;
	// Out-of-memory adjustment (-1000..1000) and the floor unprivileged
	// writers may not go below; inherited at fork.
	short oom_score_adj;
	short oom_score_adj_min;
	// Held by an exec from before it looks at its tracer until its new
	// credentials are in force, and by a tracer while it attaches: no
	// attach slips in between, so a set-id program never starts traced by
	// a tracer its exec did not see.
	mutex cred_guard_mutex;
	// Held for writing by an exec from the switch to its new address space
	// until the new image is set up; readers that check their access to the
	// process and then look at its space or files hold it for reading, so
	// the check still answers for what they see.
	rw_semaphore exec_update_lock;
	// Where the group's threads wait for their children to change state:
	// any thread may wait for a child another thread forked, so a child
	// wakes its parent's whole group.
	waitqueue_head wait_chldexit;
};

// Job-control word bits.
constexpr u32 JC_STOP_SIGMASK = 0xffff;
constexpr u32 JC_STOP_DEQUEUED = 0x10000, JC_STOP_PENDING = 0x20000, JC_STOP_CONSUME = 0x40000,
	      JC_TRAP_STOP = 0x80000, JC_TRAP_NOTIFY = 0x100000, JC_TRAPPING = 0x200000, JC_LISTENING = 0x400000,
	      JC_TRAP_FREEZE = 0x800000, JC_PTRACE_FROZEN = 0x1000000, JC_STOPPED = 0x4000000,
	      JC_TRACED = 0x8000000;
constexpr u32 JC_PENDING_MASK = JC_STOP_PENDING | JC_TRAP_STOP | JC_TRAP_NOTIFY;

// What restart_syscall runs after a call was interrupted.
struct restart_record {
	long (*fn)(restart_record* r);
	u64 args[4];
};

struct task_signal_state {
	sighand_table* sighand;
	signal_group* signal;
	task_struct* leader;	 // the thread group's leader
	list_links thread_link; // in signal->thread_head
	sig_pending pending;	 // the private set
	u64 blocked;
	u64 real_blocked;	 // the mask before a timed wait unblocked signals
	u64 saved_mask;		 // restored after a handler when restore_saved_mask
	bool restore_saved_mask;
	unsigned long altstack_base;
	unsigned long altstack_size;
	u32 altstack_flags;
	u32 job_control;
	u32 ptrace;
	restart_record restart;
	// Exec counts: the task's own, and its parent's when it was made (a
	// child of a parent that executed since gets SIGCHLD as exit signal).
	u64 self_exec_count;
	u64 parent_exec_count;
	int pdeath_signal; // sent when the parent exits; 0 none (cleared at fork)
	// Bit 0: no new privileges (set with an atomic or, never cleared).
	unsigned long atomic_flags;
	// Timer slack in nanoseconds; 0 means the default. Changed only by
	// the task itself.
	u64 timer_slack_ns;
};

constexpr u64 DEFAULT_TIMER_SLACK_NS = 50000;

} // namespace tarvo
