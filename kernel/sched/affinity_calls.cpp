// The affinity system calls: the CPUs a task may run on, as the active CPUs
// allow, and changing them (which moves the task off CPUs it left).
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cpu.h>
#include <tarvo/cred.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>
#include <tarvo/slab.h>
#include <tarvo/syscalls.h>

#include "sched.h"

namespace tarvo {

// The bytes of a CPU mask user space sees: whole 8-byte words of nr_cpu_ids bits.
static size_t user_mask_size() { return BITS_TO_LONGS(nr_cpu_ids) * sizeof(unsigned long); }

// The caller owns p (its effective user is p's real or effective one) or
// may change anyone's scheduling; and the capability rules allow it.
static long affinity_may_change(task_struct* p)
{
	const cred* me = current_cred();
	rcu_read_lock();
	const cred* them = rcu_dereference(p->real_cred);
	bool owner = me->euid == them->uid || me->euid == them->euid;
	rcu_read_unlock();
	if (!owner && !capable(CAP_SYS_NICE))
		return -EPERM;
	return cap_rule_safe_nice(p);
}

static long affinity_set_task(task_struct* p, const cpumask* requested)
{
	if (p->flags & TF_NO_SETAFFINITY)
		return -EINVAL;
	if (long err = affinity_may_change(p))
		return err;
	cpumask* user_mask = user_mask_alloc(-1);
	if (!user_mask)
		return -ENOMEM;
	cpumask_copy(user_mask, requested);
	cpumask new_mask;
	cpumask_and(&new_mask, requested, cpu_possible_mask);
	affinity_request req = { &new_mask, user_mask, AFFINITY_CHECK | AFFINITY_USER };
	long ret = change_affinity(p, &req);
	// Ours again unless it became the task's; then the mask it replaced.
	kfree(req.user_mask);
	return ret;
}

long sched_affinity_set(int pid, const cpumask* mask)
{
	task_struct* p = pid ? task_get_by_vpid(pid) : get_current();
	if (!p)
		return -ESRCH;
	long ret = affinity_set_task(p, mask);
	if (pid)
		put_task_struct(p);
	return ret;
}

long sys_sched_setaffinity(pt_regs* regs)
{
	int pid = static_cast<int>(regs->di);
	unsigned long len = regs->si;
	const void* user_mask = reinterpret_cast<const void*>(regs->dx);
	cpumask mask;
	memset(&mask, 0, sizeof(mask));
	size_t size = len < user_mask_size() ? len : user_mask_size();
	if (copy_from_user(mask.bits, user_mask, size))
		return -EFAULT;
	return sched_affinity_set(pid, &mask);
}

long sched_affinity_get(int pid, cpumask* mask)
{
	task_struct* p = pid ? task_get_by_vpid(pid) : get_current();
	if (!p)
		return -ESRCH;
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	cpumask_and(mask, &p->allowed_cpus, cpu_active_mask);
	spin_unlock_irqrestore(&p->wake_lock, flags);
	if (pid)
		put_task_struct(p);
	return 0;
}

long sys_sched_getaffinity(pt_regs* regs)
{
	int pid = static_cast<int>(regs->di);
	unsigned long len = regs->si;
	void* user_mask = reinterpret_cast<void*>(regs->dx);
	if (len * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	cpumask mask;
	cpumask_clear(&mask);
	long ret = sched_affinity_get(pid, &mask);
	if (ret)
		return ret;
	size_t size = len < user_mask_size() ? len : user_mask_size();
	if (copy_to_user(user_mask, cpumask_bits(&mask), size))
		return -EFAULT;
	return static_cast<long>(size);
}

} // namespace tarvo
