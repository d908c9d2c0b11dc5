// The signal system calls and the mask, action and alternate-stack
// services behind them; signal information to and from user space.
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/err.h>
#include <tarvo/pid.h>
#include <tarvo/pidfd.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

#include "signal_internal.h"
#include "task_tree.h"

namespace tarvo {

namespace {
template <typename T> T* user_ptr(unsigned long addr) { return reinterpret_cast<T*>(addr); }
} // namespace

// --- Masks ------------------------------------------------------------------------------

void current_blocked_set(u64 set)
{
	task_struct* t = get_current();
	if (set == t->sig.blocked)
		return;
	spin_lock_irq(&t->sig.sighand->lock);
	if (task_thread_flag(t, TI_SIGPENDING) && t->sig.signal->nr_threads > 1)
		signal_retarget_shared(t, set & ~t->sig.blocked);
	t->sig.blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&t->sig.sighand->lock);
}

void blocked_set_checked(u64 set) { current_blocked_set(set & ~SIG_UNBLOCKABLE); }

int sigprocmask(int how, u64* set, u64* old)
{
	task_struct* t = get_current();
	if (old)
		*old = t->sig.blocked;
	u64 next;
	switch (how) {
	case 0: next = t->sig.blocked | *set; break;
	case 1: next = t->sig.blocked & ~*set; break;
	case 2: next = *set; break;
	default: return -EINVAL;
	}
	current_blocked_set(next);
	return 0;
}

int sigmask_set_from_user(const void* user_set, unsigned long size)
{
	if (!user_set)
		return 0;
	if (size != sizeof(u64))
		return -EINVAL;
	u64 set;
	if (copy_from_user(&set, user_set, sizeof(set)))
		return -EFAULT;
	task_struct* t = get_current();
	t->sig.restore_saved_mask = true;
	t->sig.saved_mask = t->sig.blocked;
	blocked_set_checked(set);
	return 0;
}

void set_current_blocked_saving(u64 mask)
{
	task_struct* t = get_current();
	t->sig.restore_saved_mask = true;
	t->sig.saved_mask = t->sig.blocked;
	blocked_set_checked(mask);
}

void restore_saved_sigmask()
{
	task_struct* t = get_current();
	if (!t->sig.restore_saved_mask)
		return;
	t->sig.restore_saved_mask = false;
	current_blocked_set(t->sig.saved_mask);
}

long sys_rt_sigprocmask(pt_regs* regs)
{
	if (regs->r10 != sizeof(u64))
		return -EINVAL;
	task_struct* t = get_current();
	u64 old = t->sig.blocked;
	if (regs->si) {
		u64 set;
		if (copy_from_user(&set, user_ptr<u64>(regs->si), sizeof(set)))
			return -EFAULT;
		set &= ~SIG_UNBLOCKABLE;
		int err = sigprocmask(static_cast<int>(regs->di), &set, nullptr);
		if (err)
			return err;
	}
	if (regs->dx && copy_to_user(user_ptr<u64>(regs->dx), &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

long sys_rt_sigpending(pt_regs* regs)
{
	unsigned long size = regs->si;
	if (size > sizeof(u64))
		return -EINVAL;
	task_struct* t = get_current();
	spin_lock_irq(&t->sig.sighand->lock);
	u64 set = (t->sig.pending.signal | t->sig.signal->shared_pending.signal) & t->sig.blocked;
	spin_unlock_irq(&t->sig.sighand->lock);
	return copy_to_user(user_ptr<void>(regs->di), &set, size) ? -EFAULT : 0;
}

// --- Actions ----------------------------------------------------------------------------

int signal_action_set(int sig, const sig_action* act, sig_action* oact)
{
	if (sig < 1 || sig > NSIG || (act && sig_in_class(sig, SIG_KERNEL_ONLY)))
		return -EINVAL;
	task_struct* t = get_current();
	sighand_table* sh = t->sig.sighand;
	spin_lock_irq(&sh->lock);
	sig_action* k = &sh->action[sig - 1];
	if (k->flags & SA_IMMUTABLE) {
		spin_unlock_irq(&sh->lock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->flags &= SA_USER_FLAGS;
	}
	if (act) {
		*k = *act;
		k->flags &= SA_USER_FLAGS;
		k->mask &= ~SIG_UNBLOCKABLE;
		if (k->handler == SIG_IGN || (k->handler == SIG_DFL && sig_in_class(sig, SIG_DEFAULT_IGNORE))) {
			signal_flush_from_group(t, sig_bit(sig));
			recalc_sigpending();
		}
	}
	spin_unlock_irq(&sh->lock);
	return 0;
}

long sys_rt_sigaction(pt_regs* regs)
{
	if (regs->r10 != sizeof(u64))
		return -EINVAL;
	sig_action act;
	sig_action old;
	if (regs->si && copy_from_user(&act, user_ptr<void>(regs->si), sizeof(act)))
		return -EFAULT;
	if (signal_action_set(static_cast<int>(regs->di), regs->si ? &act : nullptr, regs->dx ? &old : nullptr))
		return -EINVAL;
	if (regs->dx && copy_to_user(user_ptr<void>(regs->dx), &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

// --- Information ------------------------------------------------------------------------

int siginfo_to_user(void* user_record, const ksiginfo* info)
{
	static const u8 zeros[SIGINFO_USER_SIZE - sizeof(ksiginfo)] = {};
	if (copy_to_user(user_record, info, sizeof(*info)))
		return -EFAULT;
	if (copy_to_user(static_cast<u8*>(user_record) + sizeof(*info), zeros, sizeof(zeros)))
		return -EFAULT;
	return 0;
}

int siginfo_from_user(ksiginfo* info, const void* user_record)
{
	if (copy_from_user(info, user_record, sizeof(*info)))
		return -EFAULT;
	if (siginfo_layout_known(info->si_signo, info->si_code))
		return 0;
	u8 tail[SIGINFO_USER_SIZE - sizeof(ksiginfo)];
	if (copy_from_user(tail, static_cast<const u8*>(user_record) + sizeof(*info), sizeof(tail)))
		return -EFAULT;
	for (u8 b : tail)
		if (b)
			return -E2BIG;
	return 0;
}

// --- Sending ----------------------------------------------------------------------------

static void kill_info(ksiginfo* info, int sig, int code)
{
	*info = ksiginfo{};
	info->si_signo = sig;
	info->si_code = code;
	task_struct* cur = get_current();
	info->proc.pid = cur->tgid;
	info->proc.uid = cur->real_cred->uid;
}

static int kill_every_process(int sig, ksiginfo* info)
{
	task_struct* cur = get_current();
	int ret = -ESRCH;
	int count = 0;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* p;
	list_for_each_entry(p, &init_task.task_link, task_link) {
		if (p->tgid <= 1 || p->sig.signal == cur->sig.signal || p->sig.leader != p || p->exit_phase)
			continue;
		int err = group_send_signal(sig, info, p, SCOPE_ALL);
		count++;
		if (err != -EPERM)
			ret = err;
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	return count ? (ret == -ESRCH ? 0 : ret) : -ESRCH;
}

static int kill_something(int pid_nr, int sig, ksiginfo* info)
{
	if (pid_nr > 0) {
		pid* p = find_get_pid(pid_nr);
		int ret = p ? pid_send_signal(sig, info, p, SCOPE_TGID) : -ESRCH;
		put_pid(p);
		return ret;
	}
	if (pid_nr == static_cast<int>(0x80000000u))
		return -ESRCH;
	if (pid_nr == -1)
		return kill_every_process(sig, info);
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	pid* group = pid_nr ? find_vpid(-pid_nr) : get_current()->task_pids[PIDTYPE_PGID];
	int ret = pgrp_send_signal(sig, info, group);
	spin_unlock_irqrestore(&task_list_lock, flags);
	return ret;
}

long sys_kill(pt_regs* regs)
{
	int sig = static_cast<int>(regs->si);
	ksiginfo info;
	kill_info(&info, sig, SI_USER);
	return kill_something(static_cast<int>(regs->di), sig, &info);
}

long sys_tkill(pt_regs* regs)
{
	int tid = static_cast<int>(regs->di);
	if (tid <= 0)
		return -EINVAL;
	int sig = static_cast<int>(regs->si);
	ksiginfo info;
	kill_info(&info, sig, SI_TKILL);
	return thread_send_signal(0, tid, sig, &info);
}

long sys_tgkill(pt_regs* regs)
{
	int tgid = static_cast<int>(regs->di);
	int tid = static_cast<int>(regs->si);
	if (tid <= 0 || tgid <= 0)
		return -EINVAL;
	int sig = static_cast<int>(regs->dx);
	ksiginfo info;
	kill_info(&info, sig, SI_TKILL);
	return thread_send_signal(tgid, tid, sig, &info);
}

// User space may claim a kernel or thread-kill code only towards itself.
static int queueinfo_copy(ksiginfo* info, int sig, unsigned long uinfo, int target_tid)
{
	if (copy_from_user(info, user_ptr<void>(uinfo), sizeof(*info)))
		return -EFAULT;
	info->si_signo = sig;
	int err = siginfo_from_user(info, user_ptr<void>(uinfo));
	if (err)
		return err;
	info->si_signo = sig;
	if ((info->si_code >= 0 || info->si_code == SI_TKILL) && target_tid != get_current()->pid)
		return -EPERM;
	return 0;
}

long sys_rt_sigqueueinfo(pt_regs* regs)
{
	int pid_nr = static_cast<int>(regs->di);
	int sig = static_cast<int>(regs->si);
	ksiginfo info;
	int err = queueinfo_copy(&info, sig, regs->dx, pid_nr);
	if (err)
		return err;
	pid* p = find_get_pid(pid_nr);
	int ret = p ? pid_send_signal(sig, &info, p, SCOPE_TGID) : -ESRCH;
	put_pid(p);
	return ret;
}

long sys_rt_tgsigqueueinfo(pt_regs* regs)
{
	int tgid = static_cast<int>(regs->di);
	int tid = static_cast<int>(regs->si);
	int sig = static_cast<int>(regs->dx);
	ksiginfo info;
	if (copy_from_user(&info, user_ptr<void>(regs->r10), sizeof(info)))
		return -EFAULT;
	if (tid <= 0 || tgid <= 0)
		return -EINVAL;
	int err = queueinfo_copy(&info, sig, regs->r10, tid);
	if (err)
		return err;
	return thread_send_signal(tgid, tid, sig, &info);
}

// --- Waiting ----------------------------------------------------------------------------

struct user_timespec {
	long sec;
	long nsec;
};

long sys_rt_sigtimedwait(pt_regs* regs)
{
	if (regs->r10 != sizeof(u64))
		return -EINVAL;
	u64 wanted;
	if (copy_from_user(&wanted, user_ptr<void>(regs->di), sizeof(wanted)))
		return -EFAULT;
	user_timespec ts{};
	bool limited = regs->dx;
	if (limited && copy_from_user(&ts, user_ptr<void>(regs->dx), sizeof(ts)))
		return -EFAULT;
	if (limited && (ts.sec < 0 || ts.nsec < 0 || ts.nsec >= 1000000000))
		return -EINVAL;
	u64 timeout_ns = ~0ULL >> 1;
	if (limited && ts.sec < 9223372036L)
		timeout_ns = static_cast<u64>(ts.sec) * 1000000000ULL + static_cast<u64>(ts.nsec);

	task_struct* t = get_current();
	sighand_table* sh = t->sig.sighand;
	wanted &= ~SIG_UNBLOCKABLE;
	ksiginfo info;
	int scope;
	bool interrupted = false;
	spin_lock_irq(&sh->lock);
	int sig = dequeue_signal(~wanted, &info, &scope);
	if (!sig && (!limited || timeout_ns)) {
		t->sig.real_blocked = t->sig.blocked;
		t->sig.blocked &= ~wanted;
		recalc_sigpending();
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&sh->lock);
		if (limited) {
			ktime_t expires = static_cast<ktime_t>(timeout_ns);
			interrupted = schedule_hrtimeout_range(&expires, 50000, HRTIMER_MODE_REL) != 0;
		} else {
			// Without a limit only a signal ends the wait.
			while (!task_signal_pending(t)) {
				schedule();
				set_current_state(TASK_INTERRUPTIBLE);
			}
			interrupted = true;
		}
		__set_current_state(TASK_RUNNING);
		spin_lock_irq(&sh->lock);
		t->sig.blocked = t->sig.real_blocked;
		t->sig.real_blocked = 0;
		recalc_sigpending();
		sig = dequeue_signal(~wanted, &info, &scope);
	}
	spin_unlock_irq(&sh->lock);
	if (sig) {
		if (regs->si && siginfo_to_user(user_ptr<void>(regs->si), &info))
			return -EFAULT;
		return sig;
	}
	return interrupted ? -EINTR : -EAGAIN;
}

static long sleep_until_signal()
{
	task_struct* t = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (task_signal_pending(t))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(pt_regs* regs)
{
	if (regs->si != sizeof(u64))
		return -EINVAL;
	u64 set;
	if (copy_from_user(&set, user_ptr<void>(regs->di), sizeof(set)))
		return -EFAULT;
	task_struct* t = get_current();
	t->sig.saved_mask = t->sig.blocked;
	blocked_set_checked(set);
	long ret = sleep_until_signal();
	t->sig.restore_saved_mask = true;
	return ret;
}

long sys_pause(pt_regs* regs) { return sleep_until_signal(); }

long restart_syscall_refused(restart_record* r) { return -EINTR; }

long sys_restart_syscall(pt_regs* regs)
{
	restart_record* r = &get_current()->sig.restart;
	return r->fn ? r->fn(r) : -EINTR;
}

// --- Alternate stack --------------------------------------------------------------------

bool on_altstack(unsigned long sp)
{
	task_struct* t = get_current();
	if (t->sig.altstack_flags & SS_AUTODISARM)
		return false;
	return sp_on_altstack(sp, t->sig.altstack_base, t->sig.altstack_size);
}

int altstack_set(const user_stack_record* in, user_stack_record* out, unsigned long sp, unsigned long minimum)
{
	task_struct* t = get_current();
	if (out) {
		*out = user_stack_record{};
		out->base = t->sig.altstack_base;
		out->size = t->sig.altstack_size;
		out->flags = t->sig.altstack_size == 0 ? SS_DISABLE : on_altstack(sp) ? SS_ONSTACK : 0;
		out->flags |= static_cast<int>(t->sig.altstack_flags & SS_AUTODISARM);
	}
	if (!in)
		return 0;
	if (on_altstack(sp))
		return -EPERM;
	u32 mode = static_cast<u32>(in->flags) & ~SS_AUTODISARM;
	if (mode > SS_DISABLE)
		return -EINVAL;
	if (in->base == t->sig.altstack_base && in->size == t->sig.altstack_size &&
	    static_cast<u32>(in->flags) == t->sig.altstack_flags)
		return 0;
	int ret = 0;
	spin_lock_irq(&t->sig.sighand->lock);
	if (mode == SS_DISABLE) {
		t->sig.altstack_base = 0;
		t->sig.altstack_size = 0;
		t->sig.altstack_flags = static_cast<u32>(in->flags);
	} else if (in->size < minimum || !altstack_size_valid(in->size)) {
		ret = -ENOMEM;
	} else {
		t->sig.altstack_base = in->base;
		t->sig.altstack_size = in->size;
		t->sig.altstack_flags = static_cast<u32>(in->flags);
	}
	spin_unlock_irq(&t->sig.sighand->lock);
	return ret;
}

int altstack_restore(const void* user_record)
{
	user_stack_record r;
	if (copy_from_user(&r, user_record, sizeof(r)))
		return -EFAULT;
	(void)altstack_set(&r, nullptr, task_pt_regs(get_current())->sp, MINSIGSTKSZ);
	return 0;
}

long sys_sigaltstack(pt_regs* regs)
{
	user_stack_record in;
	user_stack_record out;
	if (regs->di && copy_from_user(&in, user_ptr<void>(regs->di), sizeof(in)))
		return -EFAULT;
	int err = altstack_set(regs->di ? &in : nullptr, regs->si ? &out : nullptr, regs->sp, MINSIGSTKSZ);
	if (!err && regs->si && copy_to_user(user_ptr<void>(regs->si), &out, sizeof(out)))
		return -EFAULT;
	return err;
}

// A signal to the process, thread or process group a pid file names.
long sys_pidfd_send_signal(pt_regs* regs)
{
	constexpr unsigned int TO_THREAD = 1, TO_GROUP = 2, TO_PGRP = 4;
	const int fd = static_cast<int>(regs->di);
	const int sig = static_cast<int>(regs->si);
	const unsigned long uinfo = regs->dx;
	const unsigned int flags = static_cast<unsigned int>(regs->r10);
	if ((flags & ~(TO_THREAD | TO_GROUP | TO_PGRP)) || (flags & (flags - 1)))
		return -EINVAL;
	unsigned int open_flags = 0;
	pid* p = pidfd_to_pid(fd, &open_flags);
	if (IS_ERR(p))
		return PTR_ERR(p);
	int scope = (open_flags & PIDFD_THREAD) ? SCOPE_THREAD : SCOPE_TGID;
	if (flags)
		scope = flags == TO_THREAD ? SCOPE_THREAD : flags == TO_GROUP ? SCOPE_TGID : SCOPE_PGID;
	ksiginfo info;
	long ret = 0;
	if (uinfo) {
		ret = siginfo_from_user(&info, user_ptr<void>(uinfo));
		if (!ret && info.si_signo != sig)
			ret = -EINVAL;
		// User space may claim a kernel or thread-kill code only towards itself.
		const bool self = p == get_current()->task_pids[PIDTYPE_PID] && scope != SCOPE_PGID;
		if (!ret && !self && (info.si_code >= 0 || info.si_code == SI_TKILL))
			ret = -EPERM;
	} else {
		kill_info(&info, sig, scope == SCOPE_THREAD ? SI_TKILL : SI_USER);
	}
	if (!ret && scope == SCOPE_PGID) {
		unsigned long irqflags;
		spin_lock_irqsave(&task_list_lock, irqflags);
		ret = pgrp_send_signal(sig, &info, p);
		spin_unlock_irqrestore(&task_list_lock, irqflags);
	} else if (!ret) {
		ret = pid_send_signal(sig, &info, p, scope);
	}
	put_pid(p);
	return ret;
}

} // namespace tarvo
