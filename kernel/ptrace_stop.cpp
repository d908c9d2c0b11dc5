// Process tracing, the tracee's side: parking in a tracing stop until the
// tracer resumes it, event stops (fork, exec, exit, system calls), the
// stops of signal delivery, and the system-call entry and exit work.
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/pid.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/task_work.h>

#include "task_tree.h"

namespace tarvo {

namespace {

u32 real_uid_of(const task_struct* t) { return t->real_cred ? t->real_cred->uid : 0; }

} // namespace

int ptrace_stop_current(int exit_code, int why, unsigned long message, ksiginfo* info)
{
	task_struct* t = get_current();
	sighand_table* sh = t->sig.sighand;
	if (!t->sig.ptrace || sigset_has(t->sig.pending.signal, SIGKILL))
		return exit_code;
	set_current_state(TASK_TRACED);
	u32& jc = t->sig.job_control;
	jc |= JC_TRACED;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	t->trace.message = message;
	t->trace.last_siginfo = info;
	t->exit_code = exit_code;
	bool group_stop_done = false;
	if (why == CLD_STOPPED && (jc & JC_STOP_PENDING))
		group_stop_done = jobctl_take_part_in_stop(t);
	jc &= ~JC_TRAP_STOP;
	if (info && (info->si_code >> 8) == PT_EVENT_STOP)
		jc &= ~JC_TRAP_NOTIFY;
	jobctl_clear_trapping(t);
	spin_unlock_irq(&sh->lock);

	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	if (t->sig.ptrace)
		notify_parent_stop(t, true, why);
	if (group_stop_done && (!t->sig.ptrace || !ptrace_tracer_is_parent(t)))
		notify_parent_stop(t, false, why);
	spin_unlock_irqrestore(&task_list_lock, flags);
	schedule();

	spin_lock_irq(&sh->lock);
	int answer = t->exit_code;
	t->trace.last_siginfo = nullptr;
	t->trace.message = 0;
	t->exit_code = 0;
	jc &= ~(JC_LISTENING | JC_PTRACE_FROZEN);
	(void)task_recalc_sigpending(t);
	return answer;
}

int ptrace_notify_current(int exit_code, unsigned long message)
{
	BUG_ON((exit_code & 0x7f) != SIGTRAP || (exit_code & ~0xffff));
	task_work_drain();
	task_struct* t = get_current();
	ksiginfo info{};
	info.si_signo = SIGTRAP;
	info.si_code = exit_code;
	info.proc.pid = t->pid;
	info.proc.uid = real_uid_of(t);
	spin_lock_irq(&t->sig.sighand->lock);
	int answer = ptrace_stop_current(exit_code, CLD_TRAPPED, message, &info);
	spin_unlock_irq(&t->sig.sighand->lock);
	return answer;
}

bool ptrace_event_enabled(const task_struct* t, int event)
{
	return t->sig.ptrace & (1u << (event + PT_OPTION_SHIFT));
}

void ptrace_event(int event, unsigned long message)
{
	task_struct* t = get_current();
	if (ptrace_event_enabled(t, event)) {
		(void)ptrace_notify_current(SIGTRAP | (event << 8), message);
		return;
	}
	// A tracee attached the old way learns of its exec by a plain SIGTRAP.
	if (event == PT_EVENT_EXEC && (t->sig.ptrace & (PT_TRACED | PT_SEIZED)) == PT_TRACED)
		(void)send_sig(SIGTRAP, t, 0);
}

void ptrace_event_pid(int event, task_struct* child)
{
	if (!ptrace_event_enabled(get_current(), event))
		return;
	ptrace_event(event, static_cast<unsigned long>(pid_vnr(child->task_pids[PIDTYPE_PID])));
}

// --- System-call stops -------------------------------------------------------------------

namespace {

// Stops at a system call's entry (message 1) or exit (2); true when the
// task is to die.
bool syscall_trace_stop(unsigned long message)
{
	task_struct* t = get_current();
	if (!t->sig.ptrace)
		return false;
	const bool good = t->sig.ptrace & (PT_OPT_SYSGOOD << PT_OPTION_SHIFT);
	int answer = ptrace_notify_current(SIGTRAP | (good ? 0x80 : 0), message);
	if (answer)
		(void)send_sig(answer, t, 1);
	return fatal_signal_pending(t);
}

} // namespace

long syscall_entry_work(pt_regs* regs, long nr, unsigned long work)
{
	if (work & ((1UL << SW_TRACE) | (1UL << SW_EMULATE))) {
		if (syscall_trace_stop(1) || (work & (1UL << SW_EMULATE)))
			return -1;
		// The tracer may have changed the number.
		return static_cast<int>(regs->orig_ax);
	}
	return nr;
}

void syscall_exit_work(pt_regs* regs, unsigned long work)
{
	const bool step = (work & (1UL << SW_EXIT_TRAP)) && !(work & (1UL << SW_EMULATE));
	if (step)
		single_step_report(regs);
	else if (work & (1UL << SW_TRACE))
		(void)syscall_trace_stop(2);
}

// --- Stops of signal delivery (handler-table lock held) ------------------------------------

int ptrace_signal_stop(int sig, ksiginfo* info, int scope)
{
	task_struct* t = get_current();
	t->sig.job_control |= JC_STOP_DEQUEUED;
	int answer = ptrace_stop_current(sig, CLD_TRAPPED, 0, info);
	if (!answer)
		return 0;
	if (answer != info->si_signo) {
		// The tracer chose another signal: it is the sender now.
		task_struct* tracer = READ_ONCE(t->parent);
		*info = ksiginfo{};
		info->si_signo = answer;
		info->si_code = SI_USER;
		info->proc.pid = tracer->pid;
		info->proc.uid = real_uid_of(tracer);
	}
	if (sigset_has(t->sig.blocked, answer) || sigset_has(t->sig.pending.signal, SIGKILL)) {
		(void)signal_send_locked(answer, info, t, scope);
		return 0;
	}
	return answer;
}

void ptrace_trap_notify(task_struct* t)
{
	WARN_ON_ONCE(!(t->sig.ptrace & PT_SEIZED));
	if (jobctl_set_pending(t, JC_TRAP_NOTIFY))
		signal_wake(t, t->sig.job_control & JC_LISTENING);
}

void ptrace_jobctl_trap()
{
	task_struct* t = get_current();
	signal_group* sg = t->sig.signal;
	int signr = static_cast<int>(t->sig.job_control & JC_STOP_SIGMASK);
	if (t->sig.ptrace & PT_SEIZED) {
		if (!sg->group_stop_count && !(sg->flags & SG_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		const int code = signr | (PT_EVENT_STOP << 8);
		ksiginfo info{};
		info.si_signo = signr;
		info.si_code = code;
		info.proc.pid = t->pid;
		info.proc.uid = real_uid_of(t);
		(void)ptrace_stop_current(code, CLD_STOPPED, 0, &info);
	} else {
		WARN_ON_ONCE(!signr);
		(void)ptrace_stop_current(signr, CLD_STOPPED, 0, nullptr);
	}
}

} // namespace tarvo
