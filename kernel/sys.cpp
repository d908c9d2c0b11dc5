// Identity and exit calls of the running task.
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <tarvo/exit.h>
#include <tarvo/sched.h>
#include <tarvo/syscalls.h>

namespace tarvo {

long sys_getpid(pt_regs* regs) { return cpu_current_task()->tgid; }

long sys_gettid(pt_regs* regs) { return cpu_current_task()->pid; }

// The thread-group id of the real parent (the creator, or the adopter).
long sys_getppid(pt_regs* regs)
{
	rcu_read_lock();
	const long ppid = rcu_dereference(cpu_current_task()->origin_parent)->tgid;
	rcu_read_unlock();
	return ppid;
}

long sys_sched_yield(pt_regs* regs)
{
	yield();
	return 0;
}

// The status is the low byte of the first argument.
long sys_exit(pt_regs* regs) { task_exit(static_cast<int>(regs->di & 0xff) << 8); }

long sys_exit_group(pt_regs* regs) { thread_group_exit(static_cast<int>(regs->di & 0xff) << 8); }

} // namespace tarvo
