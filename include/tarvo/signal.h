// Signals: generation and queueing, delivery with group stop and job
// control, the blocked-mask and alternate-stack services, and the records'
// life at fork and exit.
//
// A signal is generated (prepared, maybe dropped or coalesced), pending in
// a thread's private set or its group's shared set (with or without a
// queued `ksiginfo`), then dequeued by a thread that does not block it on
// its way to user mode, which runs the default action or builds a frame
// for the user handler. Everything here runs under the target's handler
// table lock (<tarvo/signal_types.h>), so sends work from interrupt context.
#pragma once

#include <tarvo/signal_abi.h>
#include <tarvo/signal_types.h>

namespace tarvo {

struct task_struct;
struct pid;
struct pt_regs;

// Information markers passed instead of a record: a send from user space
// without information, and a send by the kernel.
inline ksiginfo* const SEND_NOINFO = nullptr;
inline ksiginfo* const SEND_PRIV = reinterpret_cast<ksiginfo*>(1);
[[nodiscard]] inline bool siginfo_is_marker(const ksiginfo* info) { return reinterpret_cast<unsigned long>(info) <= 1; }

// Scopes of a send.
enum send_scope : int { SCOPE_THREAD = 0, SCOPE_TGID = 1, SCOPE_PGID = 2, SCOPE_SID = 3, SCOPE_ALL = 4 };

// --- Records ------------------------------------------------------------------------
void signal_caches_init();
// The boot task's table and record.
void signal_init_task(task_struct* init);
// At creation: share or copy the handler table, share or make the signal
// record, empty the private set. 0 or -ENOMEM; undone by signal_records_drop.
[[nodiscard]] int signal_records_fork(task_struct* child, u64 clone_flags);
void signal_records_drop(task_struct* child, u64 clone_flags);
// At creation, with the task-list lock held: links a thread into its group
// or gives a new group its shared set from the fork-time collection.
void signal_records_link(task_struct* child, u64 clone_flags, u64 delayed);
// At release: detaches the task from its group's records.
void signal_records_release(task_struct* task);
// At exec: gives the task a handler table of its own (a copy) when another
// process shares its table. 0 or -ENOMEM.
[[nodiscard]] int sighand_unshare(task_struct* task);
// When the task record is freed: drops its reference on the group record.
void signal_group_put(task_struct* task);
// The fork fence: while linked, group-wide sends are collected for the
// child. False, with nothing linked, when a signal is pending for the caller.
[[nodiscard]] bool signal_fork_fence_begin(multiprocess_entry* entry, bool thread);
void signal_fork_fence_end(multiprocess_entry* entry, bool thread);

// --- Generation ---------------------------------------------------------------------
[[nodiscard]] sighand_table* task_sighand_lock(task_struct* task, unsigned long* flags);
void task_sighand_unlock(task_struct* task, unsigned long flags);

int signal_queue_locked(int sig, ksiginfo* info, task_struct* task, int scope, bool force);
int signal_send_locked(int sig, ksiginfo* info, task_struct* task, int scope);
int signal_send_info_to_task(int sig, ksiginfo* info, task_struct* task, int scope);
int signal_check_permission(int sig, ksiginfo* info, task_struct* task);
int group_send_signal(int sig, ksiginfo* info, task_struct* task, int scope);
int pid_send_signal(int sig, ksiginfo* info, pid* p, int scope);
// The caller holds the task-list lock.
int pgrp_send_signal(int sig, ksiginfo* info, pid* pgrp);
int thread_send_signal(int tgid, int tid, int sig, ksiginfo* info);

int send_sig_info(int sig, ksiginfo* info, task_struct* task);
int send_sig(int sig, task_struct* task, int priv);
// Job-control services (the terminal layer): to a process, to a process group.
int kill_pid(pid* p, int sig, int priv);
int kill_pgrp(pid* p, int sig, int priv);

// SIGBUS of a machine check (code 4 action required, 5 optional).
int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct* task);
// SIGTRAP of a performance event at addr.
int send_sig_perf_trap(unsigned long addr, u32 type, u64 data);
// An asynchronous-I/O completion signal checked against the given
// credentials instead of the current task's.
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* p, const struct cred* creds);

// Timer entries: allocated once and queued again at each expiry. send:
// -1 when no task uses pid, 0 queued or an overrun counted, 1 ignored.
[[nodiscard]] sigqueue* sigqueue_prealloc();
void sigqueue_free_prealloc(sigqueue* q);
int sigqueue_send(sigqueue* q, pid* p, int scope);

enum force_mode : int { FORCE_CURRENT_HANDLER = 0, FORCE_DEFAULT = 1, FORCE_EXIT = 2 };
int force_signal_on_task(ksiginfo* info, task_struct* task, int mode);
void force_sig(int sig);
void force_fatal_signal(int sig);
void force_exit_signal(int sig);
void force_sigsegv_fatal(int sig);
void force_sig_fault_current(int sig, int code, unsigned long address);
int force_sig_fault_on_task(int sig, int code, unsigned long address, task_struct* task);

void signal_wake(task_struct* task, bool fatal);
bool task_recalc_sigpending(task_struct* task);
void recalc_sigpending();
void signal_recheck_after_fork();

void sig_pending_flush(sig_pending* set);
void sig_pending_flush_mask(u64 mask, sig_pending* set);
void flush_signals(task_struct* task);
void signal_ignore_all(task_struct* task);
// At exec: handlers become default (ignore survives unless force_default).
void signal_reset_handlers(task_struct* task, bool force_default);
void kernel_sigaction(int sig, unsigned long handler);
int signal_kill_other_threads(task_struct* task);

[[nodiscard]] bool signal_is_unhandled(task_struct* task, int sig);
[[nodiscard]] bool fatal_signal_pending(task_struct* task);
[[nodiscard]] bool signal_or_notify_pending(task_struct* task);

// Services of files and terminals: a kernel signal to the current task
// (SIGPIPE, SIGXFSZ); an I/O signal to a task (sig 0: SIGIO without
// information; false when its entry cannot be queued); whether the current
// task ignores or blocks sig.
void send_sig_current(int sig);
bool sigio_queue_to_task(task_struct* task, int sig, int code, long band, int fd);
[[nodiscard]] bool current_sig_ignored_or_blocked(int sig);

// The signals queued for t's real user (counted against RLIMIT_SIGPENDING).
[[nodiscard]] unsigned long signal_pending_count(const task_struct* t);

// --- Delivery -----------------------------------------------------------------------
struct signal_delivery {
	sig_action action;
	ksiginfo info;
	int sig;
};

// The next signal with a user handler for the current task; performs
// default actions on the way (may not return).
[[nodiscard]] bool signal_deliver_next(signal_delivery* d);
int dequeue_signal(u64 mask, ksiginfo* info, int* scope);
void signal_setup_done(bool failed, signal_delivery* d, bool stepping);
bool signal_stop_group(int sig);
bool notify_parent_exit(task_struct* task, int sig);
void notify_parent_stop(task_struct* task, bool for_tracer, int why);
bool jobctl_set_pending(task_struct* task, u32 mask);
void jobctl_clear_pending(task_struct* task, u32 mask);
void jobctl_clear_trapping(task_struct* task);
bool jobctl_take_part_in_stop(task_struct* task);
void jobctl_join_group_stop(task_struct* task);
void signal_exit_prepare(task_struct* task);
void signal_retarget_shared(task_struct* task, u64 which);
extern int print_fatal_signals;
// The "exception-trace" switch: log user faults that kill their program.
extern int show_unhandled_signals;

// --- Masks, actions, alternate stack, user records ---------------------------------
int sigprocmask(int how, u64* set, u64* old);
void current_blocked_set(u64 set);
void blocked_set_checked(u64 set);
[[nodiscard]] int sigmask_set_from_user(const void* user_set, unsigned long size);
// Waits with a temporary mask (pselect6, ppoll, epoll_pwait): block mask
// for the call, saving the old one; the return to user mode, or
// restore_saved_sigmask, puts it back.
void set_current_blocked_saving(u64 mask);
void restore_saved_sigmask();
[[nodiscard]] int signal_action_set(int sig, const sig_action* act, sig_action* oact);
[[nodiscard]] int altstack_set(const user_stack_record* in, user_stack_record* out, unsigned long sp,
			       unsigned long minimum);
[[nodiscard]] int altstack_restore(const void* user_record);
[[nodiscard]] bool on_altstack(unsigned long sp);
[[nodiscard]] int siginfo_to_user(void* user_record, const ksiginfo* info);
[[nodiscard]] int siginfo_from_user(ksiginfo* info, const void* user_record);
long restart_syscall_refused(restart_record* r);

// --- Architecture -------------------------------------------------------------------
// The return-to-user step: delivers a handler's frame or restarts a call.
void signal_deliver_or_restart(pt_regs* regs);
[[nodiscard]] unsigned long max_sigframe_size_get();
[[nodiscard]] bool altstack_size_valid(unsigned long size);

} // namespace tarvo
