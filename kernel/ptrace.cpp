// Process tracing, the tracer's side: the access check, attaching
// (trace-me, attach, seize) and detaching, the links between tracer and
// tracees, freezing a stopped tracee for the length of one request, and
// the generic requests (memory, resume, options, signal information and
// masks, system-call information). Register requests are the
// architecture's (arch_ptrace_request), which passes the rest back here.
//
// Lock order: the task-list lock, then a tracee's handler-table lock. A
// frozen tracee (JC_PTRACE_FROZEN, set under both) is woken by nothing but
// SIGKILL, so the tracer reads and writes its registers and stop record
// without further locks; every request ends by unfreezing it.
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/mm_dumpable.h>
#include <tarvo/mm_remote.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/ptrace.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/syscalls.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/wait.h>

#include "task_tree.h"

namespace tarvo {

namespace {

enum : long {
	PTRACE_TRACEME = 0,
	PTRACE_PEEKTEXT = 1,
	PTRACE_PEEKDATA = 2,
	PTRACE_POKETEXT = 4,
	PTRACE_POKEDATA = 5,
	PTRACE_CONT = 7,
	PTRACE_KILL = 8,
	PTRACE_SINGLESTEP = 9,
	PTRACE_ATTACH = 16,
	PTRACE_DETACH = 17,
	PTRACE_OLDSETOPTIONS = 21,
	PTRACE_SYSCALL = 24,
	PTRACE_SYSEMU = 31,
	PTRACE_SYSEMU_SINGLESTEP = 32,
	PTRACE_SINGLEBLOCK = 33,
	PTRACE_SETOPTIONS = 0x4200,
	PTRACE_GETEVENTMSG = 0x4201,
	PTRACE_GETSIGINFO = 0x4202,
	PTRACE_SETSIGINFO = 0x4203,
	PTRACE_GETREGSET = 0x4204,
	PTRACE_SETREGSET = 0x4205,
	PTRACE_SEIZE = 0x4206,
	PTRACE_INTERRUPT = 0x4207,
	PTRACE_LISTEN = 0x4208,
	PTRACE_PEEKSIGINFO = 0x4209,
	PTRACE_GETSIGMASK = 0x420a,
	PTRACE_SETSIGMASK = 0x420b,
	PTRACE_GET_SYSCALL_INFO = 0x420e,
};

constexpr u32 AUDIT_ARCH_X86_64 = 0xc000003e;

void* user_ptr(unsigned long addr) { return reinterpret_cast<void*>(addr); }

bool same_group(const task_struct* a, const task_struct* b) { return a->sig.signal == b->sig.signal; }

// Wakes a tracee for its signals; with resume also out of a tracing stop.
void tracee_wake(task_struct* t, bool resume)
{
	unsigned int state = TASK_INTERRUPTIBLE;
	if (resume) {
		t->sig.job_control &= ~JC_TRACED;
		state |= TASK_TRACED;
	}
	task_set_thread_flag(t, TI_SIGPENDING);
	if (!wake_up_state(t, state))
		kick_process(t);
}

} // namespace

DECLARE_WAIT_QUEUE_HEAD(jobctl_trapping_wait);

// Traced by its owner only when plainly dumpable (an ordinary exec's 1).
bool mm_dumpable(const mm_struct* mm) { return mm_get_dumpable(mm) == 1; }

void syscall_work_set(task_struct* t, unsigned int bit, bool on)
{
	if (on)
		__atomic_fetch_or(&t->syscall_work, 1UL << bit, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&t->syscall_work, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

// --- Access ------------------------------------------------------------------------------

int ptrace_check_access(task_struct* task, unsigned int mode)
{
	const bool fs_ids = mode & PT_MODE_FSCREDS;
	if (fs_ids == static_cast<bool>(mode & PT_MODE_REALCREDS)) {
		WARN(true, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	if (same_group(task, get_current()))
		return 0;
	const cred* c = current_cred();
	const u32 uid = fs_ids ? c->fsuid : c->uid;
	const u32 gid = fs_ids ? c->fsgid : c->gid;
	rcu_read_lock();
	const cred* tc = rcu_dereference(task->real_cred);
	const bool same_ids = uid == tc->euid && uid == tc->suid && uid == tc->uid && gid == tc->egid &&
			      gid == tc->sgid && gid == tc->gid;
	rcu_read_unlock();
	if (!same_ids && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	mm_struct* mm = READ_ONCE(task->mm);
	const bool dumpable = mm ? mm_dumpable(mm) : task->trace.dumpable_at_release;
	if (!dumpable && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	return cap_rule_ptrace_access(task, mode);
}

bool ptrace_access_allowed(task_struct* task, unsigned int mode) { return ptrace_check_access(task, mode) == 0; }

int ptrace_access_memory(task_struct* task, unsigned long addr, void* buf, int len, unsigned int flags)
{
	mm_struct* mm = READ_ONCE(task->mm);
	if (!mm || !task->sig.ptrace || task->parent != get_current())
		return 0;
	if (!mm_dumpable(mm) && (!task->trace.tracer_creds || cap_check(task->trace.tracer_creds, CAP_SYS_PTRACE) != 0))
		return 0;
	const unsigned int remote = REMOTE_FORCE | ((flags & PT_ACCESS_WRITE) ? REMOTE_WRITE : 0);
	return access_task_vm(task, addr, buf, len, remote);
}

// --- Links -------------------------------------------------------------------------------

void ptrace_fields_init(task_struct* t)
{
	INIT_LIST_HEAD(&t->trace.tracees);
	INIT_LIST_HEAD(&t->trace.tracee_link);
	t->trace.tracer_creds = nullptr;
	t->trace.message = 0;
	t->trace.last_siginfo = nullptr;
	t->trace.dumpable_at_release = false;
}

void ptrace_link_tracer(task_struct* child, task_struct* tracer, const cred* creds)
{
	list_add(&child->trace.tracee_link, &tracer->trace.tracees);
	child->parent = tracer;
	child->trace.tracer_creds = get_cred(creds);
}

bool ptrace_tracer_is_parent(const task_struct* t) { return same_group(t->parent, t->origin_parent); }

void ptrace_unlink_tracee(task_struct* child)
{
	BUG_ON(!child->sig.ptrace);
	syscall_work_set(child, SW_TRACE, false);
	syscall_work_set(child, SW_EMULATE, false);
	child->parent = child->origin_parent;
	list_del_init(&child->trace.tracee_link);
	if (child->trace.tracer_creds)
		put_cred(child->trace.tracer_creds);
	child->trace.tracer_creds = nullptr;

	sighand_table* sh = child->sig.sighand;
	spin_lock(&sh->lock);
	child->sig.ptrace = 0;
	u32& jc = child->sig.job_control;
	jc &= ~(JC_TRAP_STOP | JC_TRAP_NOTIFY);
	jobctl_clear_trapping(child);
	// A group stop in force is joined again as an untraced task.
	signal_group* sg = child->sig.signal;
	if (!(child->flags & TF_EXITING) && ((sg->flags & SG_STOP_STOPPED) || sg->group_stop_count)) {
		jc |= JC_STOP_PENDING;
		if (!(jc & JC_STOP_SIGMASK))
			jc |= SIGSTOP;
	}
	if ((jc & JC_STOP_PENDING) || (jc & JC_TRACED))
		tracee_wake(child, true);
	spin_unlock(&sh->lock);
}

void ptrace_fork_inherit(task_struct* child, task_struct* caller)
{
	child->sig.ptrace = caller->sig.ptrace;
	ptrace_link_tracer(child, caller->parent, caller->trace.tracer_creds);
	// The new task starts in a stop its tracer sees.
	if (child->sig.ptrace & PT_SEIZED)
		child->sig.job_control |= JC_TRAP_STOP;
	else
		child->sig.pending.signal |= sig_bit(SIGSTOP);
	task_set_thread_flag(child, TI_SIGPENDING);
}

namespace {

bool ignores_children(task_struct* t)
{
	const sig_action& a = t->sig.sighand->action[SIGCHLD - 1];
	return a.handler == SIG_IGN || (a.flags & SA_NOCLDWAIT);
}

// Unlinks a tracee; a zombie among them may be dead now (then marked so).
// Task-list lock held.
bool ptrace_detach_one(task_struct* tracer, task_struct* p)
{
	ptrace_unlink_tracee(p);
	if (p->exit_phase != XS_ZOMBIE)
		return false;
	bool dead = p->sig.leader != p;
	if (!dead && p->sig.signal->nr_threads <= 1) {
		p->sig.signal->leader_reported = true;
		if (!same_group(p->origin_parent, tracer)) {
			dead = notify_parent_exit(p, p->exit_notify_signal);
		} else if (ignores_children(tracer)) {
			__wake_up_sync_key(&tracer->sig.signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
			dead = true;
		}
	}
	if (dead)
		p->exit_phase = XS_DEAD;
	return dead;
}

} // namespace

void ptrace_release_tracees(task_struct* tracer, list_links* dead)
{
	task_struct* p;
	task_struct* next;
	list_for_each_entry_safe(p, next, &tracer->trace.tracees, trace.tracee_link) {
		if (p->sig.ptrace & PT_EXITKILL)
			(void)send_sig_info(SIGKILL, SEND_PRIV, p);
		if (ptrace_detach_one(tracer, p))
			list_add_tail(&p->release_link, dead);
	}
}

// --- Attaching ---------------------------------------------------------------------------

namespace {

long ptrace_traceme()
{
	task_struct* t = get_current();
	long ret = -EPERM;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	if (!t->sig.ptrace) {
		ret = cap_rule_traceme(t->origin_parent);
		if (!ret && !(t->origin_parent->flags & TF_EXITING)) {
			t->sig.ptrace = PT_TRACED;
			ptrace_link_tracer(t, t->origin_parent, current_cred());
		}
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	return ret;
}

// The access check and the link, under the task's credential guard.
static long ptrace_link_checked(task_struct* task, task_struct* cur, u32 word, bool seize)
{
	int err = ptrace_check_access(task, PT_MODE_ATTACH | PT_MODE_REALCREDS);
	if (err)
		return err;

	unsigned long irqflags;
	spin_lock_irqsave(&task_list_lock, irqflags);
	if (task->exit_phase || (task->flags & TF_EXITING) || task->sig.ptrace) {
		spin_unlock_irqrestore(&task_list_lock, irqflags);
		return -EPERM;
	}
	task->sig.ptrace = word;
	ptrace_link_tracer(task, cur, current_cred());
	sighand_table* sh = task->sig.sighand;
	spin_lock(&sh->lock);
	if (!seize)
		(void)signal_send_locked(SIGSTOP, SEND_PRIV, task, SCOPE_THREAD);
	// A stopped task moves from its group stop into a tracing stop.
	if ((task->sig.job_control & JC_STOPPED) && jobctl_set_pending(task, JC_TRAP_STOP | JC_TRAPPING)) {
		task->sig.job_control &= ~JC_STOPPED;
		task_set_thread_flag(task, TI_SIGPENDING);
		if (!wake_up_state(task, TASK_STOPPED))
			kick_process(task);
	}
	spin_unlock(&sh->lock);
	spin_unlock_irqrestore(&task_list_lock, irqflags);
	return 0;
}

long ptrace_attach(task_struct* task, long request, unsigned long addr, unsigned long flags)
{
	const bool seize = request == PTRACE_SEIZE;
	u32 word = PT_TRACED;
	if (seize) {
		if (addr != 0 || (flags & ~static_cast<unsigned long>(PT_OPT_ALL)))
			return -EIO;
		if (flags & PT_OPT_SUSPEND_SECCOMP)
			return -EINVAL;
		word = PT_TRACED | PT_SEIZED | static_cast<u32>(flags << PT_OPTION_SHIFT);
	}
	task_struct* cur = get_current();
	if ((task->flags & TF_KTHREAD) || same_group(task, cur))
		return -EPERM;
	// An exec in progress settles its credentials first.
	mutex* guard = &task->sig.signal->cred_guard_mutex;
	if (mutex_lock_interruptible(guard))
		return -ERESTARTNOINTR;
	long err = ptrace_link_checked(task, cur, word, seize);
	mutex_unlock(guard);
	if (err)
		return err;

	// The caller never sees the passing running state of a stopped task.
	(void)wait_event_killable(jobctl_trapping_wait,
				  [task] { return !(READ_ONCE(task->sig.job_control) & JC_TRAPPING); });
	return 0;
}

// --- Freezing for one request -----------------------------------------------------------

bool ptrace_freeze(task_struct* child)
{
	if (child->sig.job_control & JC_LISTENING)
		return false;
	bool frozen = false;
	spin_lock(&child->sig.sighand->lock);
	const bool stale_leader = child->exit_code == (SIGTRAP | (PT_EVENT_EXEC << 8)) &&
				  child->trace.message != static_cast<unsigned long>(child->tgid);
	if ((child->sig.job_control & JC_TRACED) && !sigset_has(child->sig.pending.signal, SIGKILL) && !stale_leader) {
		child->sig.job_control |= JC_PTRACE_FROZEN;
		frozen = true;
	}
	spin_unlock(&child->sig.sighand->lock);
	return frozen;
}

void ptrace_unfreeze(task_struct* child)
{
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(child, &flags);
	if (!sh)
		return;
	child->sig.job_control &= ~JC_PTRACE_FROZEN;
	if (sigset_has(child->sig.pending.signal, SIGKILL)) {
		child->sig.job_control &= ~JC_TRACED;
		(void)wake_up_state(child, TASK_TRACED);
	}
	spin_unlock_irqrestore(&sh->lock, flags);
}

int ptrace_check_attach(task_struct* child, bool ignore_state)
{
	int ret = -ESRCH;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	if (child->sig.ptrace && child->parent == get_current())
		ret = (ignore_state || ptrace_freeze(child)) ? 0 : -ESRCH;
	spin_unlock_irqrestore(&task_list_lock, flags);
	if (!ret && !ignore_state && !task_wait_until_inactive(child, TASK_TRACED)) {
		WARN_ON_ONCE(true);
		ret = -ESRCH;
	}
	return ret;
}

// --- Requests ----------------------------------------------------------------------------

bool resume_signal_valid(unsigned long data) { return data <= SIGNAL_COUNT; }

long ptrace_resume(task_struct* child, long request, unsigned long data)
{
	if (!resume_signal_valid(data))
		return -EIO;
	syscall_work_set(child, SW_TRACE, request == PTRACE_SYSCALL);
	syscall_work_set(child, SW_EMULATE, request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP);
	if (request == PTRACE_SINGLEBLOCK) {
		if (block_step_on(child))
			return -EIO;
	} else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP) {
		single_step_on(child);
	} else {
		single_step_off(child);
	}
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(child, &flags);
	if (!sh)
		return -ESRCH;
	child->exit_code = static_cast<int>(data);
	child->sig.job_control &= ~JC_TRACED;
	(void)wake_up_state(child, TASK_TRACED);
	spin_unlock_irqrestore(&sh->lock, flags);
	return 0;
}

long ptrace_detach(task_struct* child, unsigned long data)
{
	if (!resume_signal_valid(data))
		return -EIO;
	ptrace_arch_detach(child);
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	WARN_ON(!child->sig.ptrace || child->exit_phase);
	child->exit_code = static_cast<int>(data);
	bool dead = ptrace_detach_one(get_current(), child);
	spin_unlock_irqrestore(&task_list_lock, flags);
	if (dead)
		task_release(child);
	return 0;
}

long ptrace_peek(task_struct* child, unsigned long addr, unsigned long data)
{
	unsigned long word;
	if (ptrace_access_memory(child, addr, &word, sizeof(word), 0) != sizeof(word))
		return -EIO;
	return put_user_u64(word, static_cast<u64*>(user_ptr(data))) ? -EFAULT : 0;
}

long ptrace_poke(task_struct* child, unsigned long addr, unsigned long data)
{
	if (ptrace_access_memory(child, addr, &data, sizeof(data), PT_ACCESS_WRITE) != sizeof(data))
		return -EIO;
	return 0;
}

long ptrace_set_options(task_struct* child, unsigned long data)
{
	if (data & PT_OPT_SUSPEND_SECCOMP)
		return -EINVAL;
	if (data & ~static_cast<unsigned long>(PT_OPT_SETTABLE))
		return -EINVAL;
	u32 word = child->sig.ptrace & ((1u << PT_OPTION_SHIFT) - 1 + PT_SEIZED);
	child->sig.ptrace = word | static_cast<u32>(data << PT_OPTION_SHIFT);
	return 0;
}

// Copies the stop's information out (to_stop false) or in; -EINVAL
// outside a stop that has one.
long ptrace_stop_siginfo(task_struct* child, ksiginfo* info, bool to_stop)
{
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(child, &flags);
	if (!sh)
		return -ESRCH;
	ksiginfo* stop = child->trace.last_siginfo;
	if (stop && to_stop)
		*stop = *info;
	else if (stop)
		*info = *stop;
	spin_unlock_irqrestore(&sh->lock, flags);
	return stop ? 0 : -EINVAL;
}

long ptrace_interrupt(task_struct* child)
{
	if (!(child->sig.ptrace & PT_SEIZED))
		return -EIO;
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(child, &flags);
	if (!sh)
		return -EIO;
	if (jobctl_set_pending(child, JC_TRAP_STOP)) {
		const bool listening = child->sig.job_control & JC_LISTENING;
		tracee_wake(child, listening);
	}
	spin_unlock_irqrestore(&sh->lock, flags);
	return 0;
}

long ptrace_listen(task_struct* child)
{
	const ksiginfo* si = child->trace.last_siginfo;
	if (!(child->sig.ptrace & PT_SEIZED) || !si || (si->si_code >> 8) != PT_EVENT_STOP)
		return -EIO;
	unsigned long flags;
	sighand_table* sh = task_sighand_lock(child, &flags);
	if (!sh)
		return -EIO;
	child->sig.job_control |= JC_LISTENING;
	if (child->sig.job_control & JC_TRAP_NOTIFY)
		tracee_wake(child, true);
	spin_unlock_irqrestore(&sh->lock, flags);
	return 0;
}

long ptrace_peek_siginfo(task_struct* child, unsigned long addr, unsigned long data)
{
	struct {
		u64 offset;
		u32 flags;
		s32 count;
	} arg;
	if (copy_from_user(&arg, user_ptr(addr), sizeof(arg)))
		return -EFAULT;
	if ((arg.flags & ~1u) || arg.count < 0)
		return -EINVAL;
	sig_pending* queue = (arg.flags & 1) ? &child->sig.signal->shared_pending : &child->sig.pending;
	s32 copied = 0;
	for (; copied < arg.count; copied++) {
		u64 pos = arg.offset + static_cast<u64>(copied);
		ksiginfo info;
		bool found = false;
		spin_lock_irq(&child->sig.sighand->lock);
		sigqueue* q;
		list_for_each_entry(q, &queue->list, link) {
			if (!pos--) {
				info = q->info;
				found = true;
				break;
			}
		}
		spin_unlock_irq(&child->sig.sighand->lock);
		if (!found)
			break;
		if (siginfo_to_user(user_ptr(data + SIGINFO_USER_SIZE * static_cast<unsigned long>(copied)), &info))
			return copied ? copied : -EFAULT;
		if (task_signal_pending(get_current()))
			break;
		cond_resched();
	}
	return copied;
}

long ptrace_get_sigmask(task_struct* child, unsigned long size, unsigned long data)
{
	if (size != sizeof(u64))
		return -EINVAL;
	u64 mask = child->sig.restore_saved_mask ? child->sig.saved_mask : child->sig.blocked;
	return put_user_u64(mask, static_cast<u64*>(user_ptr(data))) ? -EFAULT : 0;
}

long ptrace_set_sigmask(task_struct* child, unsigned long size, unsigned long data)
{
	if (size != sizeof(u64))
		return -EINVAL;
	u64 mask;
	if (copy_from_user(&mask, user_ptr(data), sizeof(mask)))
		return -EFAULT;
	mask &= ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP));
	spin_lock_irq(&child->sig.sighand->lock);
	child->sig.blocked = mask;
	spin_unlock_irq(&child->sig.sighand->lock);
	child->sig.restore_saved_mask = false;
	return 0;
}

// What stop the tracee is in, for a debugger that does not track it.
long ptrace_get_syscall_info(task_struct* child, unsigned long size, unsigned long data)
{
	struct [[gnu::packed]] {
		u8 op;
		u8 pad[3];
		u32 arch;
		u64 ip;
		u64 sp;
		union {
			struct {
				u64 nr;
				u64 args[6];
			} entry;
			struct {
				s64 rval;
				u8 is_error;
			} exit;
			struct {
				u64 nr;
				u64 args[6];
				u32 ret_data;
			} seccomp;
		};
	} info{};
	const pt_regs* regs = task_pt_regs(child);
	info.arch = AUDIT_ARCH_X86_64;
	info.ip = regs->ip;
	info.sp = regs->sp;
	unsigned long full = 24;
	const ksiginfo* si = child->trace.last_siginfo;
	const int code = si ? si->si_code : 0;
	const u64 args[6] = { regs->di, regs->si, regs->dx, regs->r10, regs->r8, regs->r9 };
	if (code == (SIGTRAP | 0x80) && child->trace.message == 1) {
		info.op = 1;
		info.entry.nr = regs->orig_ax;
		memcpy(info.entry.args, args, sizeof(args));
		full = 80;
	} else if (code == (SIGTRAP | 0x80) && child->trace.message == 2) {
		info.op = 2;
		info.exit.rval = static_cast<s64>(regs->ax);
		info.exit.is_error = regs->ax >= static_cast<unsigned long>(-4095L);
		full = 33;
	} else if (code == (SIGTRAP | (PT_EVENT_SECCOMP << 8))) {
		info.op = 3;
		info.seccomp.nr = regs->orig_ax;
		memcpy(info.seccomp.args, args, sizeof(args));
		info.seccomp.ret_data = static_cast<u32>(child->trace.message);
		full = 84;
	}
	const unsigned long n = size < full ? size : full;
	if (copy_to_user(user_ptr(data), &info, n))
		return -EFAULT;
	return static_cast<long>(full);
}

} // namespace

long ptrace_request_generic(task_struct* child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: return ptrace_peek(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA: return ptrace_poke(child, addr, data);
	case PTRACE_CONT:
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SINGLEBLOCK: return ptrace_resume(child, request, data);
	case PTRACE_KILL: (void)send_sig_info(SIGKILL, SEND_NOINFO, child); return 0;
	case PTRACE_DETACH: return ptrace_detach(child, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS: return ptrace_set_options(child, data);
	case PTRACE_GETEVENTMSG: return put_user_u64(child->trace.message, static_cast<u64*>(user_ptr(data))) ? -EFAULT : 0;
	case PTRACE_GETSIGINFO: {
		ksiginfo info;
		long ret = ptrace_stop_siginfo(child, &info, false);
		if (!ret && siginfo_to_user(user_ptr(data), &info))
			ret = -EFAULT;
		return ret;
	}
	case PTRACE_SETSIGINFO: {
		ksiginfo info;
		long ret = siginfo_from_user(&info, user_ptr(data));
		return ret ? ret : ptrace_stop_siginfo(child, &info, true);
	}
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: return ptrace_regset_request(child, request, static_cast<unsigned int>(addr), data);
	case PTRACE_INTERRUPT: return ptrace_interrupt(child);
	case PTRACE_LISTEN: return ptrace_listen(child);
	case PTRACE_PEEKSIGINFO: return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GETSIGMASK: return ptrace_get_sigmask(child, addr, data);
	case PTRACE_SETSIGMASK: return ptrace_set_sigmask(child, addr, data);
	case 0x420c: // secure-computing filters: none in this build
	case 0x420d: return -EINVAL;
	case PTRACE_GET_SYSCALL_INFO: return ptrace_get_syscall_info(child, addr, data);
	default: return -EIO;
	}
}

long sys_ptrace(pt_regs* regs)
{
	const long request = static_cast<long>(regs->di);
	const int nr = static_cast<int>(regs->si);
	const unsigned long addr = regs->dx;
	const unsigned long data = regs->r10;
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	rcu_read_lock();
	task_struct* child = find_task_by_current_vpid(nr);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;
	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
	} else {
		const bool ignore_state = request == PTRACE_KILL || request == PTRACE_INTERRUPT;
		ret = ptrace_check_attach(child, ignore_state);
		if (!ret) {
			ret = arch_ptrace_request(child, request, addr, data);
			if (ret || request != PTRACE_DETACH)
				ptrace_unfreeze(child);
		}
	}
	put_task_struct(child);
	return ret;
}

} // namespace tarvo
