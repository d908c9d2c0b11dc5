// Task exit, reaping and the kernel side of waiting for children.
//
// A task ends only through task_exit: it releases what it holds, gives its
// children to a new parent, becomes a zombie (XS_ZOMBIE) and tells its
// parent. A parent that ignores child exits has the zombie reaped at once;
// otherwise a wait reaps it. Reaping (task_release) detaches the ids and
// unlinks the task; the record goes when its last reference does.
#pragma once

#include <tarvo/errno.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct pid;

constexpr unsigned int XS_DEAD = 16;   // being released; invisible to wait
constexpr unsigned int XS_ZOMBIE = 32; // exited, waiting to be reaped
constexpr unsigned int XS_TRACE = 48;  // reaped by the tracer, the parent still to be told

constexpr int SIGCHLD = 17;

// Wait options.
constexpr unsigned int WNOHANG = 0x00000001;
constexpr unsigned int WSTOPPED = 0x00000002;
constexpr unsigned int WEXITED = 0x00000004;
constexpr unsigned int WCONTINUED = 0x00000008;
constexpr unsigned int WNOWAIT = 0x01000000;
constexpr unsigned int WAIT_OWN_THREAD = 0x20000000;
constexpr unsigned int WAIT_ALL_CHILDREN = 0x40000000;
constexpr unsigned int WAIT_CLONE_CHILDREN = 0x80000000;

// The pid type a wait matches: one task, a process group, or any child.
constexpr int WAIT_TYPE_PID = 0;
constexpr int WAIT_TYPE_PGID = 2;
constexpr int WAIT_TYPE_ANY = 4;

// A sleep to be repeated: nothing reported yet, something may still come.
// Negative, so that no reported pid number can be mistaken for it.
constexpr int WAIT_AGAIN = -ERESTARTSYS;

struct wait_request {
	int type;
	unsigned int options;
	pid* match; // null for any
	int status; // the reported wait status
	int no_task_error;
	int cause;  // CLD_* of the report
	int report; // exit code or signal of the report
	u32 uid;
};

// Ends the calling task with a wait status (exit code << 8, or a signal).
[[noreturn]] void task_exit(int code);
// Ends the whole thread group with one status (the calling thread's
// code unless the group is already exiting).
[[noreturn]] void thread_group_exit(int code);
// Whether the caller's process group is orphaned.
[[nodiscard]] bool current_pgrp_is_orphaned();
// A kernel fault ends the current task (the oops path).
[[noreturn]] void task_die_after_fault(int signal);
// Exec from a thread group: every other thread is made to exit and the
// caller, when it is not the leader, takes the leader's identity and place.
// 0, or -EAGAIN when the group is exiting or another exec runs, or a fatal
// signal ended the wait (the group then dies of it).
[[nodiscard]] int exec_become_sole_thread();
// Frees what remains of a dead task once nobody will wait for it.
void task_release(task_struct* p);

// Waits as the request says: the reported pid number, 0 (WNOHANG, nothing
// ready), -ECHILD, or WAIT_AGAIN when a signal ended the sleep.
[[nodiscard]] int wait_for_children(wait_request* request);
// Waits for one child to exit: its pid number, or a negative error.
[[nodiscard]] int child_wait_by_number(int nr, int* status);
// A parent's loop that reaps every child that exits, for ever.
[[noreturn]] void reap_children_forever();

extern unsigned int oops_limit;
[[nodiscard]] int oops_count_read();

} // namespace tarvo
