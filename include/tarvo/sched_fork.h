// Task creation: the clone flags, the request every creator fills, and the
// scheduler's steps of a creation.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct pid;

constexpr u64 THREAD_STACK_BYTES = 16384;

// Clone flags (64-bit). The legacy calls carry the exit signal in the low byte.
constexpr u64 CL_SIGNAL_MASK = 0x000000ff;
constexpr u64 CL_SHARE_VM = 0x00000100;
constexpr u64 CL_SHARE_FS = 0x00000200;
constexpr u64 CL_SHARE_FILES = 0x00000400;
constexpr u64 CL_SHARE_SIGHAND = 0x00000800;
constexpr u64 CL_PIDFD = 0x00001000;
constexpr u64 CL_VFORK = 0x00004000;
constexpr u64 CL_PARENT = 0x00008000;
constexpr u64 CL_THREAD = 0x00010000;
constexpr u64 CL_SETTLS = 0x00080000;
constexpr u64 CL_CHILD_CLEARTID = 0x00200000;
constexpr u64 CL_DETACHED = 0x00400000;
constexpr u64 CL_UNTRACED = 0x00800000;
constexpr u64 CL_CHILD_SETTID = 0x01000000;
constexpr u64 CL_NEW_USER_NS = 0x10000000;
constexpr u64 CL_NEW_TIME_NS = 0x00000080;
constexpr u64 CL_PTRACE = 0x00002000;
constexpr u64 CL_NEW_MOUNT_NS = 0x00020000;
constexpr u64 CL_SYSVSEM = 0x00040000;
constexpr u64 CL_PARENT_SETTID = 0x00100000;
constexpr u64 CL_NEW_PID_NS = 0x20000000;
constexpr u64 CL_IO = 0x80000000;
constexpr u64 CL_CLEAR_SIGHAND = 0x100000000ULL;
constexpr u64 CL_INTO_CGROUP = 0x200000000ULL;

struct clone_request {
	u64 flags;
	unsigned long pidfd_addr;
	unsigned long child_tid_addr;
	unsigned long parent_tid_addr;
	const char* name;
	int exit_notify_signal;
	unsigned int is_kernel_thread : 1;
	unsigned int is_io_worker : 1;
	unsigned int is_user_worker : 1;
	unsigned int without_files : 1;
	u64 stack;
	u64 stack_len;
	u64 tls;
	const int* pid_numbers;
	unsigned int pid_numbers_count;
	int cgroup;
	int idle;
	int (*entry)(void* arg);
	void* entry_arg;
};

// The thread limit for this many free pages: a stack per thread in one
// eighth of memory (pages / 32), kept within 600 .. 0x3fffffff.
[[nodiscard]] constexpr int thread_limit_for_pages(u64 pages)
{
	constexpr u64 LIMIT_MAX = 0x3fffffff;
	u64 estimate = LIMIT_MAX;
	if (64 - __builtin_clzll(pages | 1) + 13 <= 64)
		estimate = pages * 4096 / (THREAD_STACK_BYTES * 8);
	if (estimate < 600)
		return 600;
	return static_cast<int>(estimate > LIMIT_MAX ? LIMIT_MAX : estimate);
}
extern int thread_limit;

// Builds a task as a copy of the caller; linked, not yet runnable: the
// creator wakes it with start_new_task. An error pointer on failure.
[[nodiscard]] task_struct* task_create(pid* pid, int trace, int node, const clone_request* request);
// Creates and wakes; the child's pid number or a negative error.
[[nodiscard]] int task_clone(const clone_request* request);

// A kernel thread running fn(arg): its pid number or a negative error. The
// low byte of `flags` is the exit signal, the rest are clone flags.
[[nodiscard]] int kernel_thread_create(int (*fn)(void* arg), void* arg, const char* name, unsigned long flags);

// The scheduler's steps of a creation, in the order task_create calls them.
[[nodiscard]] int sched_fork_task(u64 clone_flags, task_struct* p);
[[nodiscard]] int sched_fork_place(task_struct* p);
void sched_fork_cancel(task_struct* p);
void sched_fork_done(task_struct* p);
void start_new_task(task_struct* p);
// The first code of a new task, with the switch's run-queue lock held.
void new_task_finish_switch(task_struct* prev);

// What code that does not see the task record asks about a task: its
// command name, pid number, and whether it is exiting.
[[nodiscard]] const char* task_comm(const task_struct* task);
[[nodiscard]] int task_pid_nr(const task_struct* task);
[[nodiscard]] bool task_is_exiting(const task_struct* task);

// Visits every task, the boot idle task first, under the task-list lock.
void task_list_walk(void (*visit)(task_struct* p, void* arg), void* arg);

// Kernel stacks: the scheduler drops its reference at the last switch of a
// dead task.
void task_stack_put(task_struct* p);
// The scheduler's hold on a task that reaping shares: dropped by the last
// switch away from the dead task.
void task_visible_put(task_struct* p);

} // namespace tarvo
