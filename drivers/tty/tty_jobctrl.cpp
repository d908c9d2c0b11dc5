// Controlling terminals and job control: how a tty becomes and stops being
// the controlling terminal of a session, the background-access check that
// stops background jobs, the session-leader hangup and the job-control
// ioctls.
//
// A tty records its session and foreground group (ctrl_lock); the ttys
// that have a session are on tty_sessions, and a process's controlling
// terminal is the tty whose session is the process's own. Clearing a
// session's controlling terminal therefore clears the tty's session.
#include <tarvo/capability.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/exit.h>
#include <tarvo/signal.h>
#include <tarvo/tty.h>

#include <asm/uaccess.h>

#include "tty_internal.h"

namespace tarvo {

namespace {


DEFINE_SPINLOCK(tty_session_lock);
LIST_HEAD(tty_sessions); // tty_session_lock

pid* current_pid(pid_type type) { return get_task_pid(get_current(), type); }

bool current_is_session_leader()
{
	pid* self = current_pid(PIDTYPE_PID);
	pid* session = current_pid(PIDTYPE_SID);
	bool leader = self && self == session;
	put_pid(self);
	put_pid(session);
	return leader;
}

// The tty whose session is session (referenced), or null.
tty* tty_of_session(pid* session)
{
	if (!session)
		return nullptr;
	struct tty* found = nullptr;
	spin_lock(&tty_session_lock);
	struct tty* t;
	list_for_each_entry(t, &tty_sessions, session_link)
	{
		if (t->session == session) {
			found = tty_kref_get(t);
			break;
		}
	}
	spin_unlock(&tty_session_lock);
	return found;
}

// Makes tty the controlling terminal of the caller's session.
void proc_set_tty(tty* tty)
{
	pid* session = current_pid(PIDTYPE_SID);
	pid* pgrp = current_pid(PIDTYPE_PGID);
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid* old_session = tty->session;
	pid* old_pgrp = tty->pgrp;
	tty->session = session;
	tty->pgrp = pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	put_pid(old_session);
	put_pid(old_pgrp);
	spin_lock(&tty_session_lock);
	if (list_empty(&tty->session_link))
		list_add(&tty->session_link, &tty_sessions);
	spin_unlock(&tty_session_lock);
}

bool sig_ignored_or_blocked(int sig) { return current_sig_ignored_or_blocked(sig); }

bool pgrp_orphaned() { return current_pgrp_is_orphaned(); }

void signal_process(pid* p, int sig)
{
	if (p)
		kill_pid(p, sig, 1);
}

void tty_clear_session(tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid* session = tty->session;
	pid* pgrp = tty->pgrp;
	tty->session = nullptr;
	tty->pgrp = nullptr;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_session_unlink(tty);
	put_pid(session);
	put_pid(pgrp);
}

} // namespace

void tty_signal_pgrp(pid* pgrp, int sig, bool priv)
{
	if (pgrp)
		kill_pgrp(pgrp, sig, priv ? 1 : 0);
}

void tty_isig_signal(tty* tty, int sig)
{
	pid* pgrp = tty_get_pgrp(tty);
	tty_signal_pgrp(pgrp, sig, true);
	put_pid(pgrp);
}

void tty_session_unlink(tty* tty)
{
	spin_lock(&tty_session_lock);
	list_del_init(&tty->session_link);
	spin_unlock(&tty_session_lock);
}

tty* get_current_tty()
{
	pid* session = current_pid(PIDTYPE_SID);
	struct tty* tty = tty_of_session(session);
	put_pid(session);
	return tty;
}

pid* tty_get_pgrp(tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid* pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

int __tty_check_change(tty* tty, int sig)
{
	struct tty* ctty = get_current_tty();
	tty_kref_put(ctty);
	if (ctty != tty)
		return 0;

	pid* pgrp = current_pid(PIDTYPE_PGID);
	pid* tty_pgrp = tty_get_pgrp(tty);
	int ret = 0;
	if (tty_pgrp && tty_pgrp != pgrp) {
		if (sig_ignored_or_blocked(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (pgrp_orphaned()) {
			ret = -EIO;
		} else {
			tty_signal_pgrp(pgrp, sig, true);
			ret = -ERESTARTSYS;
		}
	} else if (!tty_pgrp) {
		pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
	}
	put_pid(tty_pgrp);
	put_pid(pgrp);
	return ret;
}

int tty_check_change(tty* tty) { return __tty_check_change(tty, SIGTTOU); }

void tty_open_proc_set_tty(file* filp, tty* tty)
{
	if (!current_is_session_leader())
		return;
	struct tty* ctty = get_current_tty();
	if (ctty) {
		tty_kref_put(ctty);
		return;
	}
	if (tty->session || !tty_file_readable(filp))
		return;
	proc_set_tty(tty);
}

void session_clear_tty(pid* session)
{
	struct tty* tty = tty_of_session(session);
	if (tty) {
		tty_clear_session(tty);
		tty_kref_put(tty);
	}
}

int tty_signal_session_leader(tty* tty, bool exit_session)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid* session = get_pid(tty->session);
	pid* pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	signal_process(session, SIGHUP);
	signal_process(session, SIGCONT);
	if (pgrp && exit_session)
		tty_signal_pgrp(pgrp, SIGHUP, true);
	put_pid(pgrp);
	put_pid(session);
	// The processes of the session hold no tty references of their own.
	return 0;
}

void disassociate_ctty(bool on_exit)
{
	if (!current_is_session_leader())
		return;
	struct tty* tty = get_current_tty();
	if (!tty)
		return;
	if (on_exit && tty->driver->kind != TTY_DRIVER_KIND_PTY) {
		tty_vhangup_session(tty);
	} else {
		pid* pgrp = tty_get_pgrp(tty);
		if (pgrp) {
			tty_signal_pgrp(pgrp, SIGHUP, on_exit);
			if (!on_exit)
				tty_signal_pgrp(pgrp, SIGCONT, on_exit);
			put_pid(pgrp);
		}
	}
	tty_lock(tty);
	tty_clear_session(tty);
	tty_unlock(tty);
	tty_kref_put(tty);
}

void no_tty() { disassociate_ctty(false); }

void __do_SAK(tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid* session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);
	if (session)
		(void)tty_sak_kill_session(tty, session);
	put_pid(session);
}

namespace {

int tiocsctty(tty* tty, file* filp, int arg)
{
	tty_lock(tty);
	int ret = 0;
	pid* session = current_pid(PIDTYPE_SID);
	struct tty* ctty = get_current_tty();
	if (current_is_session_leader() && tty->session == session)
		goto out;
	if (!current_is_session_leader() || ctty) {
		ret = -EPERM;
		goto out;
	}
	if (tty->session) {
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			tty_clear_session(tty);
		} else {
			ret = -EPERM;
			goto out;
		}
	}
	if (!tty_file_readable(filp) && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto out;
	}
	proc_set_tty(tty);
out:
	tty_kref_put(ctty);
	put_pid(session);
	tty_unlock(tty);
	return ret;
}


bool current_owns(tty* real_tty)
{
	struct tty* ctty = get_current_tty();
	tty_kref_put(ctty);
	return ctty == real_tty;
}

int tiocgpgrp(tty* tty, struct tty* real_tty, unsigned long arg)
{
	if (tty == real_tty && !current_owns(real_tty))
		return -ENOTTY;
	pid* pgrp = tty_get_pgrp(real_tty);
	int nr = pgrp ? pid_vnr(pgrp) : 0;
	put_pid(pgrp);
	return tty_put_user_int(arg, nr);
}

int tiocspgrp(tty* tty, struct tty* real_tty, unsigned long arg)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	int pgrp_nr;
	if (copy_from_user(&pgrp_nr, reinterpret_cast<const void*>(arg), sizeof(pgrp_nr)))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	(void)tty;

	pid* session = current_pid(PIDTYPE_SID);
	if (!current_owns(real_tty) || real_tty->session != session) {
		put_pid(session);
		return -ENOTTY;
	}
	rcu_read_lock();
	pid* pgrp = find_vpid(pgrp_nr);
	retval = 0;
	if (!pgrp) {
		retval = -ESRCH;
	} else {
		task_struct* member = pid_task(pgrp, PIDTYPE_PGID);
		if (!member)
			member = pid_task(pgrp, PIDTYPE_PID);
		pid* group_session = member ? get_task_pid(member, PIDTYPE_SID) : nullptr;
		if (group_session != session)
			retval = -EPERM;
		put_pid(group_session);
		if (!retval)
			get_pid(pgrp);
	}
	rcu_read_unlock();
	put_pid(session);
	if (retval)
		return retval;

	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	pid* old = real_tty->pgrp;
	real_tty->pgrp = pgrp;
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
	put_pid(old);
	return 0;
}

int tiocgsid(tty* tty, struct tty* real_tty, unsigned long arg)
{
	if (tty == real_tty && !current_owns(real_tty))
		return -ENOTTY;
	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	pid* session = get_pid(real_tty->session);
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
	if (!session)
		return -ENOTTY;
	int nr = pid_vnr(session);
	put_pid(session);
	return tty_put_user_int(arg, nr);
}

} // namespace

int tty_jobctrl_ioctl(tty* tty, struct tty* real_tty, file* filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCNOTTY:
		if (!current_owns(tty))
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, filp, static_cast<int>(arg));
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, arg);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, arg);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

} // namespace tarvo
