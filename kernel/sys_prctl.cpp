// The process-control call: the capability options first, then the
// options this configuration carries, each acting on the caller. Also
// the file-creation mask.
#include <asm/ptrace.h>
#include <asm/spec_ctrl_task.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/mm_dumpable.h>
#include <tarvo/namei.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/signal_types.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/util.h>
#include <tarvo/vm_area.h>

#include "task_tree.h"

namespace tarvo {

namespace {

enum prctl_option : int {
	PR_SET_PDEATHSIG = 1,
	PR_GET_PDEATHSIG = 2,
	PR_GET_DUMPABLE = 3,
	PR_SET_DUMPABLE = 4,
	PR_GET_TIMING = 13,
	PR_SET_TIMING = 14,
	PR_SET_NAME = 15,
	PR_GET_NAME = 16,
	PR_SET_TIMERSLACK = 29,
	PR_GET_TIMERSLACK = 30,
	PR_MCE_KILL = 33,
	PR_MCE_KILL_GET = 34,
	PR_SET_MM = 35,
	PR_SET_CHILD_SUBREAPER = 36,
	PR_GET_CHILD_SUBREAPER = 37,
	PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39,
	PR_SET_THP_DISABLE = 41,
	PR_GET_THP_DISABLE = 42,
	PR_GET_SPECULATION_CTRL = 52,
	PR_SET_SPECULATION_CTRL = 53,
	PR_SET_IO_FLUSHER = 57,
	PR_GET_IO_FLUSHER = 58,
	PR_SET_MDWE = 65,
	PR_GET_MDWE = 66,
};

constexpr int MAX_SIGNAL = 64;
constexpr unsigned long ATOMIC_NO_NEW_PRIVS = 1;

// Task flags this call owns.
constexpr unsigned int TF_MCE_PROCESS = 0x00000080;   // a kill policy is set
constexpr unsigned int TF_MCE_EARLY = 0x08000000;     // early kill
constexpr unsigned int TF_IO_FLUSHER = 0x00180000;    // both bits: an I/O flusher

// Address-space bits: transparent huge pages refused, and the companion
// of the write-exec denial that is not inherited.
constexpr unsigned int MMF_THP_DISABLE = 24;
constexpr unsigned int MMF_DENY_WRITE_EXEC_NO_INHERIT = 29;
constexpr unsigned long MDWE_REFUSE_EXEC_GAIN = 1, MDWE_NO_INHERIT = 2;

void* user_ptr(unsigned long reg) { return reinterpret_cast<void*>(reg); }

bool mm_bit(const mm_struct* mm, unsigned int bit) { return (READ_ONCE(mm->flags) >> bit) & 1; }
void mm_set_bit(mm_struct* mm, unsigned int bit, bool on)
{
	if (on)
		__atomic_fetch_or(&mm->flags, 1UL << bit, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&mm->flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

long put_int(unsigned long addr, int value)
{
	return copy_to_user(user_ptr(addr), &value, sizeof(value)) ? -EFAULT : 0;
}

long set_name(unsigned long addr)
{
	char name[TASK_COMM_LEN] = {};
	long n = strncpy_from_user(name, reinterpret_cast<const char*>(addr), sizeof(name) - 1);
	if (n < 0)
		return -EFAULT;
	name[sizeof(name) - 1] = '\0';
	memcpy(get_current()->command_name, name, sizeof(name));
	return 0;
}

long mce_kill(unsigned long how, unsigned long early)
{
	unsigned int* flags = &get_current()->flags;
	if (how == 0) {
		if (early)
			return -EINVAL;
		*flags &= ~TF_MCE_PROCESS;
		return 0;
	}
	if (how != 1)
		return -EINVAL;
	*flags |= TF_MCE_PROCESS;
	switch (early) {
	case 0:
		*flags &= ~TF_MCE_EARLY;
		return 0;
	case 1:
		*flags |= TF_MCE_EARLY;
		return 0;
	case 2:
		*flags &= ~(TF_MCE_EARLY | TF_MCE_PROCESS);
		return 0;
	default:
		return -EINVAL;
	}
}

long mce_kill_get()
{
	unsigned int flags = get_current()->flags;
	if (!(flags & TF_MCE_PROCESS))
		return 2;
	return (flags & TF_MCE_EARLY) ? 1 : 0;
}

// Changing address-space boundaries: the argument and capability checks
// hold; the boundaries themselves are not kept by address spaces here.
long mm_set(unsigned long option, unsigned long arg4, unsigned long arg5)
{
	if (arg5 || (arg4 && option != 12 && option != 14 && option != 15))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	return -EINVAL;
}

// Marks every process below the caller as having a subreaper above it,
// except subtrees that already know one, and namespace init processes.
void mark_descendants(task_struct* top)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* p = top;
	list_links* next = top->children.next;
	for (;;) {
		if (next != &p->children) {
			task_struct* child = entry_of(next, task_struct, sibling_link);
			signal_group* sg = child->sig.signal;
			bool skip = sg->has_child_subreaper || child == init_pid_ns.reaper;
			if (!skip) {
				sg->has_child_subreaper = true;
				p = child;
				next = child->children.next;
				continue;
			}
			next = next->next;
			continue;
		}
		if (p == top)
			break;
		next = p->sibling_link.next;
		p = p->origin_parent;
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
}

long thp_disable(unsigned long on)
{
	mm_struct* mm = get_current()->mm;
	if (!mm)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	mm_set_bit(mm, MMF_THP_DISABLE, on != 0);
	up_write(&mm->mmap_lock);
	return 0;
}

long mdwe_set(mm_struct* mm, unsigned long bits)
{
	if (bits != 0 && bits != MDWE_REFUSE_EXEC_GAIN && bits != (MDWE_REFUSE_EXEC_GAIN | MDWE_NO_INHERIT))
		return -EINVAL;
	unsigned long current_bits = (mm_bit(mm, mmf::deny_write_exec) ? MDWE_REFUSE_EXEC_GAIN : 0) |
				     (mm_bit(mm, MMF_DENY_WRITE_EXEC_NO_INHERIT) ? MDWE_NO_INHERIT : 0);
	if (current_bits && bits != current_bits)
		return -EPERM; // never cleared nor changed once set
	if (bits & MDWE_NO_INHERIT)
		mm_set_bit(mm, MMF_DENY_WRITE_EXEC_NO_INHERIT, true);
	if (bits)
		mm_set_bit(mm, mmf::deny_write_exec, true);
	return 0;
}

long mdwe_get(const mm_struct* mm)
{
	return (mm_bit(mm, mmf::deny_write_exec) ? 1 : 0) | (mm_bit(mm, MMF_DENY_WRITE_EXEC_NO_INHERIT) ? 2 : 0);
}

long own_option(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	task_struct* me = get_current();
	mm_struct* mm = me->mm;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > MAX_SIGNAL)
			return -EINVAL;
		me->sig.pdeath_signal = static_cast<int>(arg2);
		return 0;
	case PR_GET_PDEATHSIG:
		return put_int(arg2, me->sig.pdeath_signal);
	case PR_GET_DUMPABLE:
		return mm ? mm_get_dumpable(mm) : 0;
	case PR_SET_DUMPABLE:
		if (arg2 > 1 || !mm)
			return -EINVAL;
		mm_set_dumpable(mm, static_cast<int>(arg2));
		return 0;
	case PR_GET_TIMING:
		return 0;
	case PR_SET_TIMING:
		return arg2 ? -EINVAL : 0;
	case PR_SET_NAME:
		return set_name(arg2);
	case PR_GET_NAME:
		return copy_to_user(user_ptr(arg2), me->command_name, TASK_COMM_LEN) ? -EFAULT : 0;
	case PR_SET_TIMERSLACK:
		if (me->policy == POLICY_FIFO || me->policy == POLICY_RR || me->policy == POLICY_DEADLINE)
			return 0;
		me->sig.timer_slack_ns = arg2;
		return 0;
	case PR_GET_TIMERSLACK:
		return me->sig.timer_slack_ns ? static_cast<long>(me->sig.timer_slack_ns) : DEFAULT_TIMER_SLACK_NS;
	case PR_MCE_KILL:
		return (arg4 || arg5) ? -EINVAL : mce_kill(arg2, arg3);
	case PR_MCE_KILL_GET:
		return (arg2 || arg3 || arg4 || arg5) ? -EINVAL : mce_kill_get();
	case PR_SET_MM:
		return mm_set(arg2, arg4, arg5);
	case PR_SET_CHILD_SUBREAPER:
		me->sig.signal->is_child_subreaper = arg2 != 0;
		if (arg2)
			mark_descendants(me->sig.leader);
		return 0;
	case PR_GET_CHILD_SUBREAPER:
		return put_int(arg2, me->sig.signal->is_child_subreaper ? 1 : 0);
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		__atomic_fetch_or(&me->sig.atomic_flags, ATOMIC_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
		return 0;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return __atomic_load_n(&me->sig.atomic_flags, __ATOMIC_RELAXED) & ATOMIC_NO_NEW_PRIVS;
	case PR_SET_THP_DISABLE:
		return (arg3 || arg4 || arg5) ? -EINVAL : thp_disable(arg2);
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5 || !mm)
			return -EINVAL;
		return mm_bit(mm, MMF_THP_DISABLE);
	case PR_GET_SPECULATION_CTRL:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		return spec_prctl_get(get_current(), static_cast<int>(arg2));
	case PR_SET_SPECULATION_CTRL:
		if (arg4 || arg5)
			return -EINVAL;
		return spec_prctl_set(get_current(), static_cast<int>(arg2), arg3);
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg2 > 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		me->flags = arg2 ? (me->flags | TF_IO_FLUSHER) : (me->flags & ~TF_IO_FLUSHER);
		return 0;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return (me->flags & TF_IO_FLUSHER) == TF_IO_FLUSHER;
	case PR_SET_MDWE:
		return (arg3 || arg4 || arg5 || !mm) ? -EINVAL : mdwe_set(mm, arg2);
	case PR_GET_MDWE:
		return (arg2 || arg3 || arg4 || arg5 || !mm) ? -EINVAL : mdwe_get(mm);
	default:
		// Not in this configuration, among them the time-stamp counter,
		// performance-counter, speculation, system-call dispatch and
		// auxiliary-vector options.
		return -EINVAL;
	}
}

} // namespace

long sys_prctl(pt_regs* regs)
{
	const int option = static_cast<int>(regs->di);
	long r = cap_rule_prctl(option, regs->si, regs->dx, regs->r10, regs->r8);
	if (r != -ENOSYS)
		return r;
	return own_option(option, regs->si, regs->dx, regs->r10, regs->r8);
}

long sys_umask(pt_regs* regs)
{
	const int mask = static_cast<int>(regs->di & 0777);
	return __atomic_exchange_n(&current_fs()->fs_umask, mask, __ATOMIC_SEQ_CST);
}

} // namespace tarvo
