// Signal delivery: taking pending signals off the queues on the way to
// user mode and acting on them (ignore, stop the group, end the group, or
// hand a user handler to the frame builder); group stop and its job-control
// bits; the notifications a parent receives; a thread starting to exit.
//
// A traced task shows each dequeued signal to its tracer first, and stops
// for it instead of joining a group stop (<tarvo/ptrace.h>).
#include <asm/dumpstack.h>
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/freezer.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/task_work.h>

#include "signal_internal.h"
#include "task_tree.h"

namespace tarvo {

// --- Taking a signal off a set ---------------------------------------------------------

static int sig_pending_next(const sig_pending* p, u64 mask)
{
	u64 x = p->signal & ~mask;
	if (!x)
		return 0;
	if (x & SIG_SYNCHRONOUS)
		x &= SIG_SYNCHRONOUS;
	return sigset_first(x);
}

static void sig_pending_take(sig_pending* p, int sig, ksiginfo* info)
{
	sigqueue* first = nullptr;
	bool more = false;
	sigqueue* q;
	list_for_each_entry(q, &p->list, link) {
		if (q->info.si_signo != sig)
			continue;
		if (first) {
			more = true;
			break;
		}
		first = q;
	}
	if (!more)
		p->signal &= ~sig_bit(sig);
	if (first) {
		list_del_init(&first->link);
		*info = first->info;
		sigqueue_release(first);
	} else {
		*info = ksiginfo{};
		info->si_signo = sig;
		info->si_code = SI_USER;
	}
}

int dequeue_signal(u64 mask, ksiginfo* info, int* scope)
{
	task_struct* t = get_current();
	*scope = SCOPE_THREAD;
	int sig = sig_pending_next(&t->sig.pending, mask);
	if (sig) {
		sig_pending_take(&t->sig.pending, sig, info);
	} else {
		*scope = SCOPE_TGID;
		sig = sig_pending_next(&t->sig.signal->shared_pending, mask);
		if (sig)
			sig_pending_take(&t->sig.signal->shared_pending, sig, info);
	}
	recalc_sigpending();
	if (!sig)
		return 0;
	if (sig_in_class(sig, SIG_STOP_SET))
		t->sig.job_control |= JC_STOP_DEQUEUED;
	return sig;
}

// A fault's signal first: the first private entry with a kernel code whose
// signal is synchronous and unblocked, in queue order.
static int dequeue_synchronous(ksiginfo* info)
{
	task_struct* t = get_current();
	sig_pending* p = &t->sig.pending;
	if (!(p->signal & SIG_SYNCHRONOUS & ~t->sig.blocked))
		return 0;
	sigqueue* found = nullptr;
	sigqueue* q;
	list_for_each_entry(q, &p->list, link) {
		if (q->info.si_code > 0 && sig_in_class(q->info.si_signo, SIG_SYNCHRONOUS) &&
		    !sigset_has(t->sig.blocked, q->info.si_signo)) {
			found = q;
			break;
		}
	}
	if (!found)
		return 0;
	int sig = found->info.si_signo;
	bool more = false;
	for (q = list_next_entry(found, link); &q->link != &p->list; q = list_next_entry(q, link))
		more |= q->info.si_signo == sig;
	if (!more) {
		p->signal &= ~sig_bit(sig);
		recalc_sigpending();
	}
	list_del_init(&found->link);
	*info = found->info;
	sigqueue_release(found);
	return sig;
}

// --- Job-control bits ------------------------------------------------------------------

bool jobctl_set_pending(task_struct* t, u32 mask)
{
	BUG_ON(mask & ~(JC_STOP_SIGMASK | JC_STOP_PENDING | JC_STOP_CONSUME | JC_TRAP_STOP | JC_TRAP_NOTIFY |
			JC_TRAPPING));
	if (sigset_has(t->sig.pending.signal, SIGKILL) || (t->flags & TF_EXITING))
		return false;
	if (mask & JC_STOP_SIGMASK)
		t->sig.job_control &= ~JC_STOP_SIGMASK;
	t->sig.job_control |= mask;
	return true;
}

// An attacher waits for the bit to clear, after which the task is seen traced.
void jobctl_clear_trapping(task_struct* t)
{
	if (!(t->sig.job_control & JC_TRAPPING))
		return;
	t->sig.job_control &= ~JC_TRAPPING;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_all(&jobctl_trapping_wait);
}

void jobctl_clear_pending(task_struct* t, u32 mask)
{
	mask &= JC_PENDING_MASK;
	if (mask & JC_STOP_PENDING)
		mask |= JC_STOP_CONSUME | JC_STOP_DEQUEUED;
	t->sig.job_control &= ~mask;
	if (!(t->sig.job_control & JC_PENDING_MASK))
		jobctl_clear_trapping(t);
}

bool jobctl_take_part_in_stop(task_struct* t)
{
	bool consume = t->sig.job_control & JC_STOP_CONSUME;
	WARN_ON_ONCE(!(t->sig.job_control & JC_STOP_PENDING));
	jobctl_clear_pending(t, JC_STOP_PENDING);
	if (!consume)
		return false;
	signal_group* sg = t->sig.signal;
	if (!WARN_ON_ONCE(sg->group_stop_count == 0))
		sg->group_stop_count--;
	if (!sg->group_stop_count && !(sg->flags & SG_STOP_STOPPED)) {
		sg->flags = (sg->flags & ~SG_STOP_MASK) | SG_STOP_STOPPED;
		return true;
	}
	return false;
}

void jobctl_join_group_stop(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	u32 signr = get_current()->sig.job_control & JC_STOP_SIGMASK;
	if (sg->group_stop_count) {
		sg->group_stop_count++;
		t->sig.job_control |= signr | JC_STOP_PENDING | JC_STOP_CONSUME;
	} else if (sg->flags & SG_STOP_STOPPED) {
		t->sig.job_control |= signr | JC_STOP_PENDING;
	}
}

// --- Parent notifications ---------------------------------------------------------------

static u64 ns_to_clock_ticks(u64 ns) { return ns / 10000000; }

static u32 task_real_uid(const task_struct* t) { return t->real_cred ? t->real_cred->uid : 0; }

static void parent_wake_waiters(task_struct* task, task_struct* parent)
{
	__wake_up_sync_key(&parent->sig.signal->wait_chldexit, TASK_INTERRUPTIBLE, task);
}

void notify_parent_stop(task_struct* task, bool for_tracer, int why)
{
	task_struct* parent;
	if (for_tracer) {
		parent = task->parent;
	} else {
		task = task->sig.leader;
		parent = task->origin_parent;
	}
	ksiginfo info{};
	info.si_signo = SIGCHLD;
	info.si_code = why;
	info.proc.pid = task->pid;
	info.proc.uid = task_real_uid(task);
	u64 ticks = ns_to_clock_ticks(task_runtime_ns(task));
	info.proc.utime = ticks;
	if (why == CLD_CONTINUED)
		info.proc.value = SIGCONT;
	else if (why == CLD_STOPPED)
		info.proc.value = task->sig.signal->group_exit_code & 0x7f;
	else
		info.proc.value = task->exit_code & 0x7f;
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(parent, &flags);
	if (!sh)
		return;
	const sig_action& a = sh->action[SIGCHLD - 1];
	if (a.handler != SIG_IGN && !(a.flags & SA_NOCLDSTOP))
		(void)signal_send_locked(SIGCHLD, &info, parent, SCOPE_TGID);
	parent_wake_waiters(task, parent);
	spin_unlock_irqrestore(&sh->lock, flags);
}

bool notify_parent_exit(task_struct* task, int sig)
{
	WARN_ON_ONCE(sig == -1);
	wake_up_all(&task->task_pids[PIDTYPE_PID]->wait_pidfd);
	task_struct* parent = task->parent;
	if (sig != SIGCHLD && task->sig.parent_exec_count != parent->sig.self_exec_count)
		sig = SIGCHLD;
	ksiginfo info{};
	info.si_signo = sig;
	info.proc.pid = task->pid;
	info.proc.uid = task_real_uid(task);
	info.proc.utime = ns_to_clock_ticks(task_runtime_ns(task));
	int code = task->exit_status;
	if (code & 0x80) {
		info.si_code = CLD_DUMPED;
		info.proc.value = code & 0x7f;
	} else if (code & 0x7f) {
		info.si_code = CLD_KILLED;
		info.proc.value = code & 0x7f;
	} else {
		info.si_code = CLD_EXITED;
		info.proc.value = static_cast<u32>(code >> 8);
	}
	bool autoreap = false;
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(parent, &flags);
	if (!sh)
		return true;
	const sig_action& a = sh->action[SIGCHLD - 1];
	if (!task->sig.ptrace && sig == SIGCHLD &&
	    (a.handler == SIG_IGN || (a.flags & SA_NOCLDWAIT) || parent->child_exit_ignored)) {
		autoreap = true;
		if (a.handler == SIG_IGN || parent->child_exit_ignored)
			sig = 0;
	}
	if (sig > 0 && sig_valid(sig))
		(void)signal_queue_locked(sig, &info, parent, SCOPE_TGID, false);
	parent_wake_waiters(task, parent);
	spin_unlock_irqrestore(&sh->lock, flags);
	return autoreap;
}

static void notify_leader_parent(int why)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	notify_parent_stop(get_current(), false, why);
	spin_unlock_irqrestore(&task_list_lock, flags);
}

// A traced leader's tracer outside its real parent's group hears of the
// group's stop and continue too.
static void notify_leader_tracer(int why)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* leader = get_current()->sig.leader;
	if (leader->sig.ptrace && !ptrace_tracer_is_parent(leader))
		notify_parent_stop(leader, true, why);
	spin_unlock_irqrestore(&task_list_lock, flags);
}

// --- Group stop -------------------------------------------------------------------------

bool signal_stop_group(int sig)
{
	task_struct* t = get_current();
	signal_group* sg = t->sig.signal;
	sighand_table* sh = t->sig.sighand;
	if (!(t->sig.job_control & JC_STOP_PENDING)) {
		if (!(t->sig.job_control & JC_STOP_DEQUEUED) || (sg->flags & SG_GROUP_EXIT) || sg->group_exec_task)
			return false;
		if (!(sg->flags & SG_STOP_STOPPED))
			sg->group_exit_code = sig;
		sg->group_stop_count = 0;
		if (jobctl_set_pending(t, static_cast<u32>(sig) | JC_STOP_PENDING | JC_STOP_CONSUME))
			sg->group_stop_count++;
		task_struct* th;
		list_for_each_entry(th, &sg->thread_head, sig.thread_link) {
			if (th == t || (th->sig.job_control & JC_STOPPED))
				continue;
			if (!jobctl_set_pending(th, static_cast<u32>(sig) | JC_STOP_PENDING | JC_STOP_CONSUME))
				continue;
			sg->group_stop_count++;
			// A seized thread reports the stop as a trap to its tracer.
			if (th->sig.ptrace & PT_SEIZED)
				ptrace_trap_notify(th);
			else
				signal_wake(th, false);
		}
	}
	// A traced task stops as a trap for its tracer on the next pass.
	if (t->sig.ptrace) {
		t->sig.job_control |= JC_TRAP_STOP;
		return false;
	}
	bool notify = jobctl_take_part_in_stop(t);
	t->sig.job_control |= JC_STOPPED;
	set_current_state(TASK_STOPPED | TASK_WAKEKILL);
	spin_unlock_irq(&sh->lock);
	if (notify)
		notify_leader_parent(CLD_STOPPED);
	schedule();
	return true;
}

// --- The delivery loop ------------------------------------------------------------------

static void fatal_signal_report(int sig)
{
	task_struct* t = get_current();
	pr_info("%s: potentially unexpected fatal signal %d.\n", t->command_name, sig);
	show_regs(task_pt_regs(t));
}

static int __init print_fatal_signals_setup(char* arg)
{
	if (kstrtoint(arg, 0, &print_fatal_signals))
		print_fatal_signals = 0;
	return 1;
}
__setup("print-fatal-signals=", print_fatal_signals_setup);

[[noreturn]] static void signal_group_die(int sig, bool core)
{
	task_struct* t = get_current();
	__atomic_fetch_or(&t->flags, TF_SIGNALED, __ATOMIC_RELAXED);
	if (core && print_fatal_signals)
		fatal_signal_report(sig);
	thread_group_exit(sig);
}

bool signal_deliver_next(signal_delivery* d)
{
	task_struct* t = get_current();
	task_clear_thread_flag(t, TI_NOTIFY_SIGNAL);
	task_work_drain();
	if (!task_thread_flag(t, TI_SIGPENDING))
		return false;
	if (freeze_wanted(t))
		(void)try_to_freeze();
	sighand_table* sh = t->sig.sighand;
	signal_group* sg = t->sig.signal;
relock:
	spin_lock_irq(&sh->lock);
	if (sg->flags & (SG_CLD_STOPPED | SG_CLD_CONTINUED)) {
		int why = (sg->flags & SG_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		sg->flags &= ~(SG_CLD_STOPPED | SG_CLD_CONTINUED);
		spin_unlock_irq(&sh->lock);
		notify_leader_parent(why);
		notify_leader_tracer(why);
		goto relock;
	}
	for (;;) {
		if ((sg->flags & SG_GROUP_EXIT) || sg->group_exec_task) {
			t->sig.pending.signal &= ~sig_bit(SIGKILL);
			recalc_sigpending();
			spin_unlock_irq(&sh->lock);
			signal_group_die(SIGKILL, false);
		}
		if ((t->sig.job_control & JC_STOP_PENDING) && signal_stop_group(0))
			goto relock;
		if (t->sig.job_control & (JC_TRAP_STOP | JC_TRAP_NOTIFY)) {
			ptrace_jobctl_trap();
			spin_unlock_irq(&sh->lock);
			goto relock;
		}
		int scope = SCOPE_THREAD;
		int sig = dequeue_synchronous(&d->info);
		if (!sig)
			sig = dequeue_signal(t->sig.blocked, &d->info, &scope);
		if (!sig) {
			spin_unlock_irq(&sh->lock);
			d->sig = 0;
			return false;
		}
		if (t->sig.ptrace && sig != SIGKILL && !(sh->action[sig - 1].flags & SA_IMMUTABLE)) {
			sig = ptrace_signal_stop(sig, &d->info, scope);
			if (!sig)
				continue;
		}
		sig_action* ka = &sh->action[sig - 1];
		if (ka->handler == SIG_IGN)
			continue;
		if (ka->handler != SIG_DFL) {
			d->action = *ka;
			if (ka->flags & SA_RESETHAND)
				ka->handler = SIG_DFL;
			spin_unlock_irq(&sh->lock);
			d->sig = sig;
			return true;
		}
		if (sig_in_class(sig, SIG_DEFAULT_IGNORE))
			continue;
		if ((sg->flags & SG_UNKILLABLE) && !sig_in_class(sig, SIG_KERNEL_ONLY))
			continue;
		if (sig_in_class(sig, SIG_STOP_SET)) {
			if (sig != SIGSTOP) {
				spin_unlock_irq(&sh->lock);
				if (current_pgrp_is_orphaned())
					goto relock;
				spin_lock_irq(&sh->lock);
			}
			if (signal_stop_group(sig))
				goto relock;
			continue;
		}
		spin_unlock_irq(&sh->lock);
		signal_group_die(sig, sig_in_class(sig, SIG_CORE_SET));
	}
}

void signal_setup_done(bool failed, signal_delivery* d, bool stepping)
{
	if (failed) {
		force_sigsegv_fatal(d->sig);
		return;
	}
	task_struct* t = get_current();
	t->sig.restore_saved_mask = false;
	u64 blocked = t->sig.blocked | d->action.mask;
	if (!(d->action.flags & SA_NODEFER))
		blocked |= sig_bit(d->sig);
	blocked_set_checked(blocked);
	if (t->sig.altstack_flags & SS_AUTODISARM) {
		t->sig.altstack_base = 0;
		t->sig.altstack_size = 0;
		t->sig.altstack_flags = SS_DISABLE;
	}
	if (stepping)
		(void)ptrace_notify_current(SIGTRAP, 0);
}

// --- A thread starts exiting -------------------------------------------------------------

void signal_retarget_shared(task_struct* t, u64 which)
{
	u64 retarget = t->sig.signal->shared_pending.signal & which;
	if (!retarget)
		return;
	task_struct* th;
	list_for_each_entry(th, &t->sig.signal->thread_head, sig.thread_link) {
		if (th == t || (th->flags & TF_EXITING))
			continue;
		u64 takes = retarget & ~th->sig.blocked;
		if (!takes)
			continue;
		retarget &= ~takes;
		if (!task_thread_flag(th, TI_SIGPENDING))
			signal_wake(th, false);
		if (!retarget)
			break;
	}
}

void signal_exit_prepare(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	if (sg->nr_threads == 1 || (sg->flags & SG_GROUP_EXIT)) {
		__atomic_fetch_or(&t->flags, TF_EXITING, __ATOMIC_SEQ_CST);
		return;
	}
	bool notify = false;
	spin_lock_irq(&t->sig.sighand->lock);
	__atomic_fetch_or(&t->flags, TF_EXITING, __ATOMIC_SEQ_CST);
	if (task_thread_flag(t, TI_SIGPENDING)) {
		signal_retarget_shared(t, ~t->sig.blocked);
		if ((t->sig.job_control & JC_STOP_PENDING) && jobctl_take_part_in_stop(t))
			notify = true;
	}
	spin_unlock_irq(&t->sig.sighand->lock);
	if (notify)
		notify_leader_parent(CLD_STOPPED);
}

} // namespace tarvo
