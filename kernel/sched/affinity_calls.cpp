// The affinity query: the CPUs a task may run on, as the active CPUs allow.
// (Changing it needs the migration of a running task, not built yet.)
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/cpu.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

// The bytes of a CPU mask user space sees: whole 8-byte words of nr_cpu_ids bits.
static size_t user_mask_size() { return BITS_TO_LONGS(nr_cpu_ids) * sizeof(unsigned long); }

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
