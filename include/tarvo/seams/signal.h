// What trap handlers and terminals ask of signal delivery, which does not
// exist yet. Weak references; absent, user faults cannot be signalled and
// end in the kernel's report instead, and terminals raise no job-control
// signals (a background job's terminal access then proceeds for writers
// and fails with -EIO for readers, as when the signal is ignored).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pid;
struct task_struct;

constexpr int SIGBUS = 7, SIGKILL = 9, SIGSEGV = 11;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2;
constexpr int SIGPIPE = 13, SIGURG = 23, SIGXFSZ = 25, SIGIO = 29;

// Sends sig with si_code and the fault address to the current task.
__attribute__((weak)) void force_sig_fault_current(int sig, int code, unsigned long address);
// Whether sig would kill the task (ignored or default action).
__attribute__((weak)) bool signal_is_unhandled(task_struct* task, int sig);
__attribute__((weak)) bool fatal_signal_pending(task_struct* task);
// Any signal or a notification-signal request is pending.
__attribute__((weak)) bool signal_or_notify_pending(task_struct* task);
// Exec: every handler that is not "ignore" back to the default.
__attribute__((weak)) void signal_handlers_reset(task_struct* task);

// Sends a kernel-originated signal to the current task (SIGPIPE, SIGXFSZ).
__attribute__((weak)) void send_sig_current(int sig);
// pselect6 and ppoll: block `mask` for the call, saving the old mask, and
// restore the saved mask afterwards.
__attribute__((weak)) void set_current_blocked_saving(u64 mask);
__attribute__((weak)) void restore_saved_sigmask();
// Queues an I/O signal to a task: `sig` with code `reason`, band and fd;
// false when the queue is full. SIGIO without information when sig is 0.
__attribute__((weak)) bool sigio_queue_to_task(task_struct* task, int sig, int code, long band, int fd);
// Sends sig to every process of the group, or to the thread group whose
// leader has this id (priv: as from the kernel); 0 or a negative error.
__attribute__((weak)) int kill_pgrp(pid* pgrp, int sig, int priv);
__attribute__((weak)) int kill_pid(pid* p, int sig, int priv);
// Whether the current task ignores or blocks sig.
__attribute__((weak)) bool current_sig_ignored_or_blocked(int sig);
// Whether the current process group is orphaned.
__attribute__((weak)) bool current_pgrp_is_orphaned();

} // namespace tarvo
