// What trap handlers ask of signal delivery, which does not exist yet.
// Weak references; absent, user faults cannot be signalled and end in the
// kernel's report instead.
#pragma once

namespace tarvo {

struct task_struct;

constexpr int SIGBUS = 7, SIGKILL = 9, SIGSEGV = 11;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2;

// Sends sig with si_code and the fault address to the current task.
__attribute__((weak)) void force_sig_fault_current(int sig, int code, unsigned long address);
// Whether sig would kill the task (ignored or default action).
__attribute__((weak)) bool signal_is_unhandled(task_struct* task, int sig);
__attribute__((weak)) bool fatal_signal_pending(task_struct* task);
// Any signal or a notification-signal request is pending.
__attribute__((weak)) bool signal_or_notify_pending(task_struct* task);
// Exec: every handler that is not "ignore" back to the default.
__attribute__((weak)) void signal_handlers_reset(task_struct* task);

} // namespace tarvo
