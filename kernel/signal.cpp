// Signal generation and queueing: every path that makes a signal pending,
// the rules that drop, coalesce or refuse one, the choice of the thread to
// wake, forced signals of faults, and flushing.
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/freezer.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/ptrace.h>
#include <tarvo/ratelimit.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>
#include <tarvo/ucount.h>

#include "signal_internal.h"
#include "task_tree.h"

namespace tarvo {

static kmem_cache* sigqueue_cache;

// --- Per-user pending counts ------------------------------------------------------------

// The real user of the receiver pays for each queued entry, in its usage
// counts: a charged count keeps the record alive, so an entry needs no
// reference of its own.

unsigned long signal_pending_count(const task_struct* t)
{
	RcuReadGuard rcu;
	const cred* c = rcu_dereference(t->real_cred);
	return c ? static_cast<unsigned long>(atomic_read(&c->ucounts->rlimit[UCOUNT_RLIMIT_SIGPENDING])) : 0;
}

// --- Entries ----------------------------------------------------------------------------

int print_fatal_signals;

// Charges one pending entry to t's real user: that user's counts, or null
// when the count cannot be raised.
static ucounts* sigpending_charge(task_struct* t, bool override, long* count)
{
	RcuReadGuard rcu;
	ucounts* uc = rcu_dereference(t->real_cred)->ucounts;
	*count = ucounts_inc_rlimit_get(uc, UCOUNT_RLIMIT_SIGPENDING, override);
	return *count ? uc : nullptr;
}

sigqueue* sigqueue_alloc_charged(int sig, task_struct* t, bool may_sleep, bool override, u32 flags)
{
	long count;
	ucounts* uc = sigpending_charge(t, override, &count);
	if (!uc)
		return nullptr;
	sigqueue* q = nullptr;
	if (sigqueue_charge_allowed(static_cast<unsigned long>(count), task_rlimit(RLIMIT_SIGPENDING).cur, override)) {
		q = static_cast<sigqueue*>(kmem_cache_alloc_noprof(sigqueue_cache, may_sleep ? GFP_KERNEL : GFP_ATOMIC));
	} else if (print_fatal_signals) {
		static rate_limit_state rs = RATELIMIT_STATE_INIT(500, 10);
		if (__ratelimit(&rs))
			pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", get_current()->command_name,
				get_current()->pid, sig);
	}
	if (!q) {
		ucounts_dec_rlimit_put(uc, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->link);
	q->flags = flags;
	q->charged = uc;
	return q;
}

void sigqueue_release(sigqueue* q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (q->charged)
		ucounts_dec_rlimit_put(q->charged, UCOUNT_RLIMIT_SIGPENDING);
	q->charged = nullptr;
	kmem_cache_free(sigqueue_cache, q);
}

void signal_caches_init()
{
	sigqueue_cache = kmem_cache_create("sigqueue", sizeof(sigqueue), 8, SLAB_PANIC, nullptr);
	signal_record_caches_init();
}

// --- Locking ----------------------------------------------------------------------------

sighand_table* task_sighand_lock(task_struct* t, unsigned long* flags)
{
	RcuReadGuard rcu;
	for (;;) {
		sighand_table* sh = READ_ONCE(t->sig.sighand);
		if (!sh)
			return nullptr;
		spin_lock_irqsave(&sh->lock, *flags);
		if (sh == READ_ONCE(t->sig.sighand))
			return sh;
		spin_unlock_irqrestore(&sh->lock, *flags);
	}
}

void task_sighand_unlock(task_struct* t, unsigned long flags) { spin_unlock_irqrestore(&t->sig.sighand->lock, flags); }

// --- Waking -----------------------------------------------------------------------------

static void signal_wake_state(task_struct* t, unsigned int state)
{
	task_set_thread_flag(t, TI_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

void signal_wake(task_struct* t, bool fatal)
{
	unsigned int state = 0;
	if (fatal && !(t->sig.job_control & JC_PTRACE_FROZEN)) {
		t->sig.job_control &= ~(JC_STOPPED | JC_TRACED);
		state = TASK_WAKEKILL | TASK_TRACED;
	}
	signal_wake_state(t, state);
}

static bool has_pending(const sig_pending* p, u64 blocked) { return p->signal & ~blocked; }

bool task_recalc_sigpending(task_struct* t)
{
	if ((t->sig.job_control & (JC_PENDING_MASK | JC_TRAP_FREEZE)) ||
	    has_pending(&t->sig.pending, t->sig.blocked) || has_pending(&t->sig.signal->shared_pending, t->sig.blocked)) {
		task_set_thread_flag(t, TI_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending()
{
	task_struct* t = get_current();
	if (!task_recalc_sigpending(t) && !freeze_wanted(t))
		task_clear_thread_flag(t, TI_SIGPENDING);
}

void signal_recheck_after_fork()
{
	task_struct* t = get_current();
	spin_lock_irq(&t->sig.sighand->lock);
	task_set_thread_flag(t, TI_SIGPENDING);
	recalc_sigpending();
	spin_unlock_irq(&t->sig.sighand->lock);
}

// --- Flushing ---------------------------------------------------------------------------

void sig_pending_flush(sig_pending* set)
{
	set->signal = 0;
	while (!list_empty(&set->list)) {
		sigqueue* q = list_first_entry(&set->list, sigqueue, link);
		list_del_init(&q->link);
		sigqueue_release(q);
	}
}

void sig_pending_flush_mask(u64 mask, sig_pending* set)
{
	if (!(set->signal & mask))
		return;
	set->signal &= ~mask;
	sigqueue* q;
	sigqueue* n;
	list_for_each_entry_safe(q, n, &set->list, link) {
		if (sigset_has(mask, q->info.si_signo)) {
			list_del_init(&q->link);
			sigqueue_release(q);
		}
	}
}

// Removes mask from the shared set and every thread's private set.
void signal_flush_from_group(task_struct* t, u64 mask)
{
	signal_group* sg = t->sig.signal;
	sig_pending_flush_mask(mask, &sg->shared_pending);
	task_struct* th;
	list_for_each_entry(th, &sg->thread_head, sig.thread_link)
		sig_pending_flush_mask(mask, &th->sig.pending);
}

void flush_signals(task_struct* t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sig.sighand->lock, flags);
	task_clear_thread_flag(t, TI_SIGPENDING);
	sig_pending_flush(&t->sig.pending);
	sig_pending_flush(&t->sig.signal->shared_pending);
	spin_unlock_irqrestore(&t->sig.sighand->lock, flags);
}

void signal_ignore_all(task_struct* t)
{
	for (sig_action& a : t->sig.sighand->action)
		a.handler = SIG_IGN;
	flush_signals(t);
}

void signal_reset_handlers(task_struct* t, bool force_default)
{
	for (sig_action& a : t->sig.sighand->action) {
		if (force_default || a.handler != SIG_IGN)
			a.handler = SIG_DFL;
		a.flags = 0;
		a.restorer = 0;
		a.mask = 0;
	}
}

void kernel_sigaction(int sig, unsigned long handler)
{
	task_struct* t = get_current();
	spin_lock_irq(&t->sig.sighand->lock);
	t->sig.sighand->action[sig - 1].handler = handler;
	if (handler == SIG_IGN) {
		sig_pending_flush_mask(sig_bit(sig), &t->sig.signal->shared_pending);
		sig_pending_flush_mask(sig_bit(sig), &t->sig.pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&t->sig.sighand->lock);
}

// --- Preparing and queueing ------------------------------------------------------------

static unsigned long handler_of(const task_struct* t, int sig) { return t->sig.sighand->action[sig - 1].handler; }

static bool task_is_global_init(const task_struct* t) { return t->tgid == 1; }

bool sig_fatal_by_default(const task_struct* t, int sig)
{
	return !sig_in_class(sig, SIG_DEFAULT_IGNORE | SIG_STOP_SET) && handler_of(t, sig) == SIG_DFL;
}

static bool signal_ignored(task_struct* t, int sig, bool force)
{
	if (sigset_has(t->sig.blocked | t->sig.real_blocked, sig))
		return false;
	if (t->sig.ptrace && sig != SIGKILL)
		return false;
	unsigned long handler = handler_of(t, sig);
	if (task_is_global_init(t) && sig_in_class(sig, SIG_KERNEL_ONLY))
		return true;
	if ((t->sig.signal->flags & SG_UNKILLABLE) && handler == SIG_DFL &&
	    !(force && sig_in_class(sig, SIG_KERNEL_ONLY)))
		return true;
	if ((t->flags & TF_KTHREAD) && handler == SIG_KTHREAD && !force)
		return true;
	return handler == SIG_IGN || (handler == SIG_DFL && sig_in_class(sig, SIG_DEFAULT_IGNORE));
}

static bool signal_prepare(int sig, task_struct* p, bool force)
{
	signal_group* sg = p->sig.signal;
	if (sg->flags & SG_GROUP_EXIT)
		return false;
	if (sig_in_class(sig, SIG_STOP_SET)) {
		signal_flush_from_group(p, sig_bit(SIGCONT));
	} else if (sig == SIGCONT) {
		signal_flush_from_group(p, SIG_STOP_SET);
		task_struct* t;
		list_for_each_entry(t, &sg->thread_head, sig.thread_link) {
			jobctl_clear_pending(t, JC_STOP_PENDING);
			if (t->sig.ptrace & PT_SEIZED) {
				ptrace_trap_notify(t);
				continue;
			}
			t->sig.job_control &= ~JC_STOPPED;
			(void)wake_up_state(t, TASK_STOPPED);
		}
		unsigned int why = 0;
		if (sg->flags & SG_STOP_STOPPED)
			why = SG_CLD_CONTINUED;
		else if (sg->group_stop_count)
			why = SG_CLD_STOPPED;
		if (why) {
			sg->flags = (sg->flags & ~SG_STOP_MASK) | why | SG_STOP_CONTINUED;
			sg->group_stop_count = 0;
			sg->group_exit_code = 0;
		}
	}
	return !signal_ignored(p, sig, force);
}

static bool thread_wants_signal(int sig, task_struct* p)
{
	if (sigset_has(p->sig.blocked, sig) || (p->flags & TF_EXITING))
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->sig.job_control & (JC_STOPPED | JC_TRACED))
		return false;
	return READ_ONCE(p->running_on_cpu) || !task_thread_flag(p, TI_SIGPENDING);
}

static void signal_pick_target(int sig, task_struct* p, int scope)
{
	signal_group* sg = p->sig.signal;
	task_struct* t = nullptr;
	if (thread_wants_signal(sig, p)) {
		t = p;
	} else if (scope == SCOPE_THREAD || sg->nr_threads == 1) {
		return;
	} else {
		task_struct* start = sg->curr_target;
		t = start;
		for (;;) {
			t = list_is_last(&t->sig.thread_link, &sg->thread_head)
				    ? list_first_entry(&sg->thread_head, task_struct, sig.thread_link)
				    : list_next_entry(t, sig.thread_link);
			if (thread_wants_signal(sig, t))
				break;
			if (t == start)
				return;
		}
		sg->curr_target = t;
	}

	if (sig_fatal_by_default(p, sig) && !(sg->flags & SG_GROUP_EXIT) && !sigset_has(t->sig.real_blocked, sig) &&
	    (sig == SIGKILL || !p->sig.ptrace) && !sig_in_class(sig, SIG_CORE_SET)) {
		sg->flags = SG_GROUP_EXIT;
		sg->group_exit_code = sig;
		sg->group_stop_count = 0;
		task_struct* th;
		list_for_each_entry(th, &sg->thread_head, sig.thread_link) {
			th->sig.job_control &= ~JC_PENDING_MASK;
			th->sig.pending.signal |= sig_bit(SIGKILL);
			signal_wake(th, true);
		}
		return;
	}
	signal_wake(t, sig == SIGKILL);
}

static void collect_for_forks(signal_group* sg, int sig)
{
	multiprocess_entry* e;
	list_for_each_entry(e, &sg->multiprocess, node)
		e->signal |= sig_bit(sig);
}

static void siginfo_fill_sender(ksiginfo* info, int sig, int code)
{
	*info = ksiginfo{};
	info->si_signo = sig;
	info->si_code = code;
	if (code == SI_USER) {
		task_struct* cur = get_current();
		info->proc.pid = cur->tgid;
		info->proc.uid = current_real_cred()->uid;
	}
}

int signal_queue_locked(int sig, ksiginfo* info, task_struct* t, int scope, bool force)
{
	if (!signal_prepare(sig, t, force))
		return 0;
	sig_pending* pending = scope == SCOPE_THREAD ? &t->sig.pending : &t->sig.signal->shared_pending;
	if (sig < SIGRTMIN && sigset_has(pending->signal, sig))
		return 0;
	if (sig != SIGKILL && !(t->flags & TF_KTHREAD)) {
		// Real-time signals always count against the pending limit: a full
		// queue must be seen by senders that have a fallback.
		bool override = sig < SIGRTMIN && (siginfo_is_marker(info) || info->si_code >= 0);
		sigqueue* q = sigqueue_alloc_charged(sig, t, false, override, 0);
		if (q) {
			list_add_tail(&q->link, &pending->list);
			if (info == SEND_NOINFO)
				siginfo_fill_sender(&q->info, sig, SI_USER);
			else if (info == SEND_PRIV)
				siginfo_fill_sender(&q->info, sig, SI_KERNEL);
			else
				q->info = *info;
		} else if (sig >= SIGRTMIN && !siginfo_is_marker(info) && info->si_code != SI_USER) {
			// Real-time information the caller supplied cannot be dropped silently.
			return -EAGAIN;
		}
	}
	// Sends to several processes reach the children of forks in progress.
	if (scope > SCOPE_TGID)
		collect_for_forks(t->sig.signal, sig);
	pending->signal |= sig_bit(sig);
	signal_pick_target(sig, t, scope);
	return 0;
}

// Every task lives in the initial namespace: a sender always has a pid
// there, so only the markers and kernel codes force.
int signal_send_locked(int sig, ksiginfo* info, task_struct* t, int scope)
{
	bool force = false;
	ksiginfo copy;
	if (info == SEND_PRIV) {
		force = true;
	} else if (info != SEND_NOINFO && siginfo_has_sender(siginfo_layout_of(info->si_signo, info->si_code))) {
		copy = *info;
		info = &copy;
		force = info->si_code == SI_KERNEL;
	}
	return signal_queue_locked(sig, info, t, scope, force);
}

int signal_send_info_to_task(int sig, ksiginfo* info, task_struct* t, int scope)
{
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return -ESRCH;
	int ret = signal_send_locked(sig, info, t, scope);
	task_sighand_unlock(t, flags);
	return ret;
}

constexpr int CAP_KILL_NR = 5;

static bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig.signal == b->sig.signal; }

int signal_check_permission(int sig, ksiginfo* info, task_struct* t)
{
	if (!sig_valid(sig))
		return -EINVAL;
	if (info == SEND_PRIV || (info != SEND_NOINFO && info->si_code > 0))
		return 0;
	task_struct* cur = get_current();
	if (same_thread_group(cur, t))
		return 0;
	const cred* mine = current_cred();
	const cred* theirs = t->real_cred;
	if (mine->euid == theirs->suid || mine->euid == theirs->uid || mine->uid == theirs->suid ||
	    mine->uid == theirs->uid || capable(CAP_KILL_NR))
		return 0;
	if (sig == SIGCONT && t->task_pids[PIDTYPE_SID] == cur->task_pids[PIDTYPE_SID])
		return 0;
	return -EPERM;
}

int group_send_signal(int sig, ksiginfo* info, task_struct* t, int scope)
{
	int ret = signal_check_permission(sig, info, t);
	if (!ret && sig)
		ret = signal_send_info_to_task(sig, info, t, scope);
	return ret;
}

int pid_send_signal(int sig, ksiginfo* info, pid* p, int scope)
{
	for (;;) {
		RcuReadGuard rcu;
		task_struct* t = pid_task(p, PIDTYPE_PID);
		if (!t)
			return -ESRCH;
		int ret = group_send_signal(sig, info, t, scope);
		if (ret != -ESRCH)
			return ret;
	}
}

int pgrp_send_signal(int sig, ksiginfo* info, pid* pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int ret = -ESRCH;
	for (hlist_node* n = pgrp->users[PIDTYPE_PGID].first; n; n = n->next) {
		task_struct* t = entry_of(n, task_struct, pid_links[PIDTYPE_PGID]);
		int err = group_send_signal(sig, info, t, SCOPE_PGID);
		success |= !err;
		ret = err;
	}
	return success ? 0 : ret;
}

int thread_send_signal(int tgid, int tid, int sig, ksiginfo* info)
{
	RcuReadGuard rcu;
	task_struct* t = find_task_by_current_vpid(tid);
	if (!t || (tgid > 0 && t->tgid != tgid))
		return -ESRCH;
	int ret = signal_check_permission(sig, info, t);
	if (!ret && sig) {
		ret = signal_send_info_to_task(sig, info, t, SCOPE_THREAD);
		if (ret == -ESRCH)
			ret = 0;
	}
	return ret;
}

int send_sig_info(int sig, ksiginfo* info, task_struct* t)
{
	if (!sig_valid(sig))
		return -EINVAL;
	return signal_send_info_to_task(sig, info, t, SCOPE_THREAD);
}

int send_sig(int sig, task_struct* t, int priv) { return send_sig_info(sig, priv ? SEND_PRIV : SEND_NOINFO, t); }

int kill_pid(pid* p, int sig, int priv) { return pid_send_signal(sig, priv ? SEND_PRIV : SEND_NOINFO, p, SCOPE_TGID); }

int kill_pgrp(pid* p, int sig, int priv)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	int ret = pgrp_send_signal(sig, priv ? SEND_PRIV : SEND_NOINFO, p);
	spin_unlock_irqrestore(&task_list_lock, flags);
	return ret;
}

void send_sig_current(int sig) { (void)send_sig(sig, get_current(), 1); }

bool sigio_queue_to_task(task_struct* t, int sig, int code, long band, int fd)
{
	if (!sig)
		return !send_sig(SIGPOLL, t, 1);
	ksiginfo info{};
	info.si_signo = sig;
	info.si_code = code;
	info.fault.addr = static_cast<unsigned long>(band); // si_band at 16
	info.fault.extra[0] = static_cast<u32>(fd);	     // si_fd at 24
	return !send_sig_info(sig, &info, t);
}

bool current_sig_ignored_or_blocked(int sig)
{
	task_struct* t = get_current();
	return sigset_has(t->sig.blocked, sig) || handler_of(t, sig) == SIG_IGN;
}

int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct* t)
{
	WARN_ON(code != 4 && code != 5);
	ksiginfo info{};
	info.si_signo = SIGBUS;
	info.si_code = code;
	info.fault.addr = addr;
	info.fault.extra[0] = static_cast<u16>(lsb);
	return send_sig_info(SIGBUS, &info, t);
}

int send_sig_perf_trap(unsigned long addr, u32 type, u64 data)
{
	task_struct* t = get_current();
	ksiginfo info{};
	info.si_signo = SIGTRAP;
	info.si_code = 6;
	info.fault.addr = addr;
	info.fault.extra[0] = data;
	u32 flags = sigset_has(t->sig.blocked, SIGTRAP) ? 1 : 0;
	info.fault.extra[1] = type | static_cast<u64>(flags) << 32;
	return send_sig_info(SIGTRAP, &info, t);
}

int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* p, const cred* creds)
{
	if (!sig_valid(sig))
		return -EINVAL;
	ksiginfo info{};
	info.si_signo = sig;
	info.si_errno = errno_value;
	info.si_code = SI_ASYNCIO;
	info.fault.addr = addr;
	RcuReadGuard rcu;
	task_struct* t = pid_task(p, PIDTYPE_PID);
	if (!t)
		return -ESRCH;
	const cred* theirs = t->real_cred;
	if (creds->euid != theirs->suid && creds->euid != theirs->uid && creds->uid != theirs->suid &&
	    creds->uid != theirs->uid)
		return -EPERM;
	if (!sig)
		return 0;
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return -ESRCH;
	int ret = signal_queue_locked(sig, &info, t, SCOPE_TGID, false);
	task_sighand_unlock(t, flags);
	return ret;
}

// --- Timer entries ------------------------------------------------------------------

sigqueue* sigqueue_prealloc() { return sigqueue_alloc_charged(-1, get_current(), true, false, SIGQUEUE_PREALLOC); }

void sigqueue_free_prealloc(sigqueue* q)
{
	if (WARN_ON(!(q->flags & SIGQUEUE_PREALLOC)))
		return;
	task_struct* t = get_current();
	spin_lock_irq(&t->sig.sighand->lock);
	q->flags &= ~SIGQUEUE_PREALLOC;
	bool queued = !list_empty(&q->link); // released when dequeued
	spin_unlock_irq(&t->sig.sighand->lock);
	if (!queued)
		sigqueue_release(q);
}

int sigqueue_send(sigqueue* q, pid* p, int scope)
{
	WARN_ON(!(q->flags & SIGQUEUE_PREALLOC));
	RcuReadGuard rcu;
	task_struct* t = pid_task(p, scope == SCOPE_THREAD ? PIDTYPE_PID : PIDTYPE_TGID);
	if (!t)
		return -1;
	task_struct* cur = get_current();
	if (scope != SCOPE_THREAD && t->sig.signal == cur->sig.signal && !(cur->flags & TF_EXITING))
		t = cur;
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return -1;
	int sig = q->info.si_signo;
	int ret = 1;
	if (signal_prepare(sig, t, false)) {
		ret = 0;
		// si_overrun: the timer layout's second word of the union.
		constexpr unsigned int OVERRUN = 4;
		int overrun = 0;
		if (!list_empty(&q->link)) {
			BUG_ON(q->info.si_code != SI_TIMER);
			memcpy(&overrun, q->info.bytes + OVERRUN, sizeof(overrun));
			overrun++;
			memcpy(q->info.bytes + OVERRUN, &overrun, sizeof(overrun));
		} else {
			memcpy(q->info.bytes + OVERRUN, &overrun, sizeof(overrun));
			sig_pending* pending = scope == SCOPE_THREAD ? &t->sig.pending : &t->sig.signal->shared_pending;
			wake_up_all(&t->sig.sighand->signalfd_wqh);
			list_add_tail(&q->link, &pending->list);
			pending->signal |= sig_bit(sig);
			signal_pick_target(sig, t, scope);
		}
	}
	task_sighand_unlock(t, flags);
	return ret;
}

// --- Forced signals ---------------------------------------------------------------------

int force_signal_on_task(ksiginfo* info, task_struct* t, int mode)
{
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(t, &flags);
	if (!sh)
		return -ESRCH;
	int sig = info->si_signo;
	sig_action* action = &sh->action[sig - 1];
	bool blocked = sigset_has(t->sig.blocked, sig);
	if (blocked || action->handler == SIG_IGN || mode != FORCE_CURRENT_HANDLER) {
		action->handler = SIG_DFL;
		if (mode == FORCE_EXIT)
			action->flags |= SA_IMMUTABLE;
		if (blocked)
			t->sig.blocked &= ~sig_bit(sig);
	}
	if (action->handler == SIG_DFL && (!t->sig.ptrace || mode == FORCE_EXIT))
		t->sig.signal->flags &= ~SG_UNKILLABLE;
	int ret = signal_send_locked(sig, info, t, SCOPE_THREAD);
	if (!task_thread_flag(t, TI_SIGPENDING))
		signal_wake(t, false);
	spin_unlock_irqrestore(&sh->lock, flags);
	return ret;
}

static void force_kernel_code(int sig, int mode)
{
	ksiginfo info{};
	info.si_signo = sig;
	info.si_code = SI_KERNEL;
	(void)force_signal_on_task(&info, get_current(), mode);
}

void force_sig(int sig) { force_kernel_code(sig, FORCE_CURRENT_HANDLER); }
void force_fatal_signal(int sig) { force_kernel_code(sig, FORCE_DEFAULT); }
void force_exit_signal(int sig) { force_kernel_code(sig, FORCE_EXIT); }

void force_sigsegv_fatal(int sig)
{
	if (sig == SIGSEGV)
		force_fatal_signal(SIGSEGV);
	else
		force_sig(SIGSEGV);
}

int force_sig_fault_on_task(int sig, int code, unsigned long address, task_struct* t)
{
	ksiginfo info{};
	info.si_signo = sig;
	info.si_code = code;
	info.fault.addr = address;
	return force_signal_on_task(&info, t, FORCE_CURRENT_HANDLER);
}

void force_sig_fault_current(int sig, int code, unsigned long address)
{
	(void)force_sig_fault_on_task(sig, code, address, get_current());
}

// --- Questions --------------------------------------------------------------------------

bool signal_is_unhandled(task_struct* t, int sig)
{
	if (task_is_global_init(t))
		return true;
	unsigned long handler = handler_of(t, sig);
	if (handler != SIG_DFL && handler != SIG_IGN)
		return false;
	if (fatal_signal_pending(t))
		return false;
	return !t->sig.ptrace;
}

bool fatal_signal_pending(task_struct* t)
{
	return task_signal_pending(t) && sigset_has(READ_ONCE(t->sig.pending.signal), SIGKILL);
}

bool signal_or_notify_pending(task_struct* t) { return task_signal_pending(t); }

int signal_kill_other_threads(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	sg->group_stop_count = 0;
	int count = 0;
	task_struct* th;
	list_for_each_entry(th, &sg->thread_head, sig.thread_link) {
		if (th == t)
			continue;
		th->sig.job_control &= ~JC_PENDING_MASK;
		count++;
		if (th->exit_phase)
			continue;
		th->sig.pending.signal |= sig_bit(SIGKILL);
		signal_wake(th, true);
	}
	return count;
}

} // namespace tarvo
