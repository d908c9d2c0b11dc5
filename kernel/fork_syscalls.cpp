// The creation system calls of user processes: fork, vfork, clone and
// clone3 with its versioned argument record.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal_abi.h>
#include <tarvo/slab.h>
#include <tarvo/syscalls.h>

#include "fork_clone3.h"

namespace tarvo {

long sys_fork(pt_regs* regs)
{
	clone_request r{};
	r.exit_notify_signal = SIGCHLD;
	return task_clone(&r);
}

long sys_vfork(pt_regs* regs)
{
	clone_request r{};
	r.flags = CL_VFORK | CL_SHARE_VM;
	r.exit_notify_signal = SIGCHLD;
	return task_clone(&r);
}

// clone (flags, new stack, parent tid, child tid, TLS): the low byte of
// the flags is the exit signal; the third argument also takes the pidfd.
long sys_clone(pt_regs* regs)
{
	clone_request r{};
	r.flags = (regs->di & 0xffffffffUL) & ~CL_SIGNAL_MASK;
	r.exit_notify_signal = static_cast<int>(regs->di & CL_SIGNAL_MASK);
	r.pidfd_addr = regs->dx;
	r.parent_tid_addr = regs->dx;
	r.child_tid_addr = regs->r10;
	r.stack = regs->si;
	r.tls = regs->r8;
	return task_clone(&r);
}

int clone3_args_copy_in(clone3_args* a, const void* uargs, unsigned long size)
{
	int err = clone3_size_check(size);
	if (err)
		return err;
	*a = clone3_args{};
	const u8* user = static_cast<const u8*>(uargs);
	for (unsigned long off = sizeof(*a); off < size; off++) {
		u8 b;
		if (copy_from_user(&b, user + off, 1))
			return -EFAULT;
		if (b)
			return -E2BIG;
	}
	unsigned long known = size < sizeof(*a) ? size : sizeof(*a);
	if (copy_from_user(a, uargs, known))
		return -EFAULT;
	return 0;
}

long sys_clone3(pt_regs* regs)
{
	clone3_args args;
	int err = clone3_args_copy_in(&args, reinterpret_cast<const void*>(regs->di), regs->si);
	if (err)
		return err;
	int pids[CLONE3_MAX_PIDS];
	clone_request r{};
	err = clone3_args_check(&args, regs->si, &r);
	if (err)
		return err;
	if (args.set_tid_size) {
		if (copy_from_user(pids, reinterpret_cast<const void*>(args.set_tid), args.set_tid_size * sizeof(int)))
			return -EFAULT;
		r.pid_numbers = pids;
		r.pid_numbers_count = static_cast<unsigned int>(args.set_tid_size);
	}
	return task_clone(&r);
}

} // namespace tarvo
