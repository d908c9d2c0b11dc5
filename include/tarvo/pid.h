// Process identifiers: every thread, thread group, process group and
// session is named by a reference-counted `pid` record carrying one number
// per namespace level and one list per use of the tasks that carry it.
//
// Lifetime: a record lives while `count` is positive. Its numbers stay
// allocated while any `users` list holds a task; the last detach gives the
// numbers back (pid_free), which drops the allocation's reference after a
// grace period, so RCU readers that found the record by number may still
// look at it. Lookups by number run under RCU; the users lists change under
// the task-list lock; the allocators and `allocated` under pid_alloc_lock
// (interrupts off).
#pragma once

#include <tarvo/hlist.h>
#include <tarvo/idr.h>
#include <tarvo/list.h>
#include <tarvo/rcupdate.h>
#include <tarvo/refcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct task_struct;
struct kmem_cache;

enum pid_type : unsigned int {
	PIDTYPE_PID = 0,  // thread id
	PIDTYPE_TGID = 1, // thread-group id
	PIDTYPE_PGID = 2, // process-group id
	PIDTYPE_SID = 3,  // session id
	PIDTYPE_MAX = 4,
};

// While set in `allocated`, the namespace hands out new numbers; cleared
// when its init process dies.
constexpr unsigned int PIDNS_ALLOC_OPEN = 0x80000000u;
// Once the cursor has passed it, numbers wrap back here, never lower.
constexpr int PID_WRAP_FLOOR = 300;
constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 4194304;

struct pid_namespace {
	idr numbers;		// number -> pid record; guarded by pid_alloc_lock
	unsigned int allocated; // count of numbers, plus PIDNS_ALLOC_OPEN; pid_alloc_lock
	task_struct* reaper;	// the namespace's init task, or null
	kmem_cache* pid_cache;	// records with level + 1 number entries
	unsigned int level;	// 0 for the initial namespace
	pid_namespace* parent;
};

extern pid_namespace init_pid_ns;

struct upid {
	int nr;
	pid_namespace* ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	spinlock_t lock;
	void* cached_dentry;
	u64 inode_nr;
	hlist_head users[PIDTYPE_MAX]; // tasks using this id; task-list lock, RCU readers
	hlist_head inode_list;
	waitqueue_head wait_pidfd; // woken when the thread with this id exits
	rcu_head rcu;
	upid levels[1]; // level + 1 entries; the last is the allocating namespace
};

extern pid init_struct_pid;
extern int pid_max;
extern int pid_max_lowest;
extern int pid_max_highest;

// One number per level, innermost first in `set` (null: any number).
// A referenced record, or -EINVAL, -EPERM, -EEXIST, -EAGAIN, -ENOMEM.
[[nodiscard]] pid* pid_alloc(pid_namespace* ns, const int* set, unsigned int count);
void pid_free(pid* p);
inline pid* get_pid(pid* p)
{
	if (p)
		refcount_inc(&p->count);
	return p;
}
void put_pid(pid* p);

// Links between tasks and identifiers; callers hold the task-list lock.
void pid_attach_task(task_struct* task, pid_type type);
void pid_detach_task(task_struct* task, pid_type type);
void pid_change_task(task_struct* task, pid_type type, pid* new_pid);
void pid_transfer_link(task_struct* old_task, task_struct* new_task, pid_type type);
void pid_swap_thread_ids(task_struct* a, task_struct* b);

// Lookups (RCU or the task-list lock held).
[[nodiscard]] task_struct* pid_task(pid* p, pid_type type);
[[nodiscard]] pid_namespace* task_active_pid_ns(task_struct* task);
[[nodiscard]] pid* find_pid_ns(int nr, pid_namespace* ns);
[[nodiscard]] pid* find_vpid(int nr);
[[nodiscard]] pid* find_ge_pid(int nr, pid_namespace* ns);
[[nodiscard]] pid* find_get_pid(int nr);
[[nodiscard]] task_struct* get_pid_task(pid* p, pid_type type);
[[nodiscard]] pid* get_task_pid(task_struct* task, pid_type type);
[[nodiscard]] int pid_nr_ns(const pid* p, const pid_namespace* ns);
[[nodiscard]] int pid_vnr(const pid* p);
[[nodiscard]] int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns);
[[nodiscard]] task_struct* find_task_by_pid_in_ns(int nr, pid_namespace* ns);
[[nodiscard]] task_struct* find_task_by_current_vpid(int nr);
[[nodiscard]] task_struct* task_get_by_vpid(int nr);
[[nodiscard]] inline int pid_nr(const pid* p) { return p ? p->levels[0].nr : 0; }

void pid_ns_stop_allocation(pid_namespace* ns);
// pid_max and its lowest allowed value for this many possible CPUs.
void pid_limits_init(unsigned int possible_cpus);
// Sets the limits and makes the initial namespace's record cache.
void pid_start_up(unsigned int possible_cpus);

// Makes the caller's thread group lead a new session and process group:
// the new id, or -EPERM when it leads one already or the group id is taken.
long session_create();

} // namespace tarvo
