// Process tracing: one task (the tracer) attaches to another (the tracee),
// stops and resumes it, and reads and writes its memory, registers and
// signal state. The tracee side of every stop runs in the tracee itself
// (ptrace_stop_current); the tracer acts only while the tracee is frozen in
// a stop.
//
// The ptrace word (`sig.ptrace`): bit 0 traced, 0x10000 attached by seize,
// the option bits shifted left by 3.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct task_struct;
struct cred;
struct ksiginfo;
struct pt_regs;

// The ptrace word.
constexpr u32 PT_TRACED = 0x1;
constexpr u32 PT_SEIZED = 0x10000;
constexpr unsigned int PT_OPTION_SHIFT = 3;

// Options (set-options and seize data).
constexpr u32 PT_OPT_SYSGOOD = 0x1;
constexpr u32 PT_OPT_EXITKILL = 0x100000;
constexpr u32 PT_OPT_SUSPEND_SECCOMP = 0x200000;
constexpr u32 PT_OPT_ALL = 0x3000ff;
constexpr u32 PT_OPT_SETTABLE = 0x1000ff;
constexpr u32 PT_EXITKILL = PT_OPT_EXITKILL << PT_OPTION_SHIFT;

// Event numbers: an event stop reports SIGTRAP | (event << 8).
constexpr int PT_EVENT_FORK = 1, PT_EVENT_VFORK = 2, PT_EVENT_CLONE = 3, PT_EVENT_EXEC = 4,
	      PT_EVENT_VFORK_DONE = 5, PT_EVENT_EXIT = 6, PT_EVENT_SECCOMP = 7, PT_EVENT_STOP = 128;

// Access-check modes.
constexpr unsigned int PT_MODE_READ = 0x1, PT_MODE_ATTACH = 0x2, PT_MODE_NOAUDIT = 0x4, PT_MODE_FSCREDS = 0x8,
		       PT_MODE_REALCREDS = 0x10;

// System-call work bits (`syscall_work`).
constexpr unsigned int SW_TRACE = 2;
constexpr unsigned int SW_EMULATE = 3;
constexpr unsigned int SW_EXIT_TRAP = 6;
constexpr unsigned long SW_ENTRY_WORK = 0x3f;
constexpr unsigned long SW_EXIT_WORK = 0x76;

// Sets or clears a system-call work bit (atomically: others change the word too).
void syscall_work_set(task_struct* t, unsigned int bit, bool on);

// --- Access -------------------------------------------------------------------------

// 0 or -EPERM: may the current task look at (mode read) or attach to the task?
[[nodiscard]] int ptrace_check_access(task_struct* task, unsigned int mode);
[[nodiscard]] bool ptrace_access_allowed(task_struct* task, unsigned int mode);
// Whether the space may be dumped (and so inspected by its owner).
[[nodiscard]] bool mm_dumpable(const struct mm_struct* mm);
// Forced reads and writes of a tracee's memory by its tracer: bytes moved.
// flags: 0 read, 1 write.
constexpr unsigned int PT_ACCESS_WRITE = 1;
[[nodiscard]] int ptrace_access_memory(task_struct* task, unsigned long addr, void* buf, int len, unsigned int flags);

// --- Links (task-list lock held) ------------------------------------------------------

// A new task's tracing fields, empty.
void ptrace_fields_init(task_struct* task);
void ptrace_link_tracer(task_struct* child, task_struct* tracer, const cred* creds);
void ptrace_unlink_tracee(task_struct* child);
// A new task made with a trace event, or CLONE_PTRACE, by a traced caller
// follows it to its tracer, stopped at its start.
void ptrace_fork_inherit(task_struct* child, task_struct* caller);
// An exiting tracer lets go of its tracees; those that become reapable
// join dead (by `release_link`).
void ptrace_release_tracees(task_struct* tracer, list_links* dead);
// Whether the task's tracer belongs to its real parent's thread group.
[[nodiscard]] bool ptrace_tracer_is_parent(const task_struct* task);

// Woken when a task's JC_TRAPPING bit clears (an attacher waits on it).
extern waitqueue_head jobctl_trapping_wait;

// The requests that are not the architecture's.
long ptrace_request_generic(task_struct* child, long request, unsigned long addr, unsigned long data);

// --- Stops (the tracee side) ------------------------------------------------------------

// Parks the current task in a tracing stop; handler-table lock held on
// entry and return (dropped meanwhile). Returns the tracer's answer.
int ptrace_stop_current(int exit_code, int why, unsigned long message, ksiginfo* info);
// An event stop (exit code SIGTRAP | event << 8); takes the lock itself.
int ptrace_notify_current(int exit_code, unsigned long message);
// Whether the current task's options ask for the event.
[[nodiscard]] bool ptrace_event_enabled(const task_struct* task, int event);
// Reports an event to the tracer when its option is set (exec also stops
// an old-style tracee with a plain SIGTRAP).
void ptrace_event(int event, unsigned long message);
// A new child's event: stops for it with the child's pid as the tracer sees it.
void ptrace_event_pid(int event, task_struct* child);

// The delivery loop's stops (handler-table lock held): a dequeued signal
// shown to the tracer (returns the signal to act on, 0 for none), and a
// job-control trap (group stop or interrupt of a traced task).
int ptrace_signal_stop(int sig, ksiginfo* info, int scope);
void ptrace_jobctl_trap();
// A seized task learns of a group stop or continue by a notify trap
// (which also ends a listening stop).
void ptrace_trap_notify(task_struct* task);

// --- System-call stops ------------------------------------------------------------------

// Entry work: the number to run, or -1 to skip the call.
[[nodiscard]] long syscall_entry_work(pt_regs* regs, long nr, unsigned long work);
// Exit work, before the return-to-user loop.
void syscall_exit_work(pt_regs* regs, unsigned long work);

} // namespace tarvo
