// Resource-limit calls: reading and changing the limits of one's own or
// another thread group.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rlimit.h>
#include <tarvo/sched.h>
#include <tarvo/syscalls.h>

#include "task_tree.h"

namespace tarvo {

extern unsigned int sysctl_nr_open;

rlimit_pair task_rlimit(int resource)
{
	const rlimit_pair& p = get_current()->sig.signal->limits.pair[resource];
	return {READ_ONCE(p.cur), READ_ONCE(p.max)};
}

int rlimit_do(task_struct* task, unsigned int resource, const rlimit_pair* new_pair, rlimit_pair* old_pair)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_pair) {
		if (new_pair->cur > new_pair->max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_pair->max > READ_ONCE(sysctl_nr_open))
			return -EPERM;
	}
	// Asked before the lock: the capability check may log or sleep.
	const bool may_raise = new_pair && capable(CAP_SYS_RESOURCE);
	sighand_table* sh = task->sig.sighand;
	int err = 0;
	unsigned long flags;
	spin_lock_irqsave(&sh->lock, flags);
	rlimit_pair* limit = &task->sig.signal->limits.pair[resource];
	if (new_pair && new_pair->max > limit->max && !may_raise)
		err = -EPERM;
	if (!err && old_pair)
		*old_pair = *limit;
	if (!err && new_pair) {
		WRITE_ONCE(limit->cur, new_pair->cur);
		WRITE_ONCE(limit->max, new_pair->max);
	}
	spin_unlock_irqrestore(&sh->lock, flags);
	// Processor-time accounting does not exist yet: a "Max cpu time" soft
	// limit is stored but arms no timer.
	return err;
}

namespace {

void* user_ptr(unsigned long reg) { return reinterpret_cast<void*>(reg); }

// Whether the caller may change the limits of p: the same user and group
// through and through, or the resources capability.
bool may_change_limits_of(task_struct* p)
{
	const cred* me = current_cred();
	const cred* them = p->real_cred;
	bool same = me->uid == them->euid && me->uid == them->suid && me->uid == them->uid &&
		    me->gid == them->egid && me->gid == them->sgid && me->gid == them->gid;
	return same || capable(CAP_SYS_RESOURCE);
}

} // namespace

long sys_getrlimit(pt_regs* regs)
{
	rlimit_pair value;
	int err = rlimit_do(get_current(), static_cast<unsigned int>(regs->di), nullptr, &value);
	if (err)
		return err;
	return copy_to_user(user_ptr(regs->si), &value, sizeof(value)) ? -EFAULT : 0;
}

long sys_setrlimit(pt_regs* regs)
{
	rlimit_pair value;
	if (copy_from_user(&value, user_ptr(regs->si), sizeof(value)))
		return -EFAULT;
	return rlimit_do(get_current(), static_cast<unsigned int>(regs->di), &value, nullptr);
}

long sys_prlimit64(pt_regs* regs)
{
	const int nr = static_cast<int>(regs->di);
	const unsigned int resource = static_cast<unsigned int>(regs->si);
	rlimit_pair new_value, old_value;
	const bool has_new = regs->dx != 0;
	if (has_new && copy_from_user(&new_value, user_ptr(regs->dx), sizeof(new_value)))
		return -EFAULT;

	task_struct* me = get_current();
	task_struct* p = me;
	if (nr) {
		rcu_read_lock();
		p = find_task_by_current_vpid(nr);
		if (p)
			get_task_struct(p);
		rcu_read_unlock();
		if (!p)
			return -ESRCH;
	} else {
		get_task_struct(p);
	}
	int err = 0;
	if (p != me && !may_change_limits_of(p))
		err = -EPERM;
	rlimit_pair* old_out = regs->r10 ? &old_value : nullptr;
	if (!err && p->sig.signal == me->sig.signal) {
		err = rlimit_do(p, resource, has_new ? &new_value : nullptr, old_out);
	} else if (!err) {
		// Keeps the other group's records from being released meanwhile.
		unsigned long flags;
		spin_lock_irqsave(&task_list_lock, flags);
		err = p->sig.signal ? rlimit_do(p, resource, has_new ? &new_value : nullptr, old_out) : -ESRCH;
		spin_unlock_irqrestore(&task_list_lock, flags);
	}
	put_task_struct(p);
	if (!err && regs->r10 && copy_to_user(user_ptr(regs->r10), &old_value, sizeof(old_value)))
		return -EFAULT;
	return err;
}

} // namespace tarvo
