// The creation system calls of user processes: fork, vfork, clone and
// clone3 with its versioned argument record.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/atomic.h>
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs_struct.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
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

long sys_set_tid_address(pt_regs* regs)
{
	task_struct* t = get_current();
	t->tid_clear_addr = regs->di;
	return pid_vnr(t->task_pids[PIDTYPE_PID]);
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

// unshare: the flags name what is to become private. There are no user
// namespaces; a new namespace of another kind needs the administrator
// capability, and even then none can be made yet, so it is refused. SysV
// semaphore undo lists do not exist, so CL_SYSVSEM has nothing to leave.
long sys_unshare(pt_regs* regs)
{
	u64 f = regs->di & 0xffffffffUL;
	if (f & CL_NEW_USER_NS)
		f |= CL_THREAD | CL_SHARE_FS;
	if (f & CL_SHARE_VM)
		f |= CL_SHARE_SIGHAND;
	if (f & CL_SHARE_SIGHAND)
		f |= CL_THREAD;
	if (f & CL_NEW_MOUNT_NS)
		f |= CL_SHARE_FS;
	constexpr u64 UNSHARE_ALLOWED = 0x7e070f80;
	constexpr u64 NEW_NAMESPACES = 0x7e020080;
	if (f & ~UNSHARE_ALLOWED)
		return -EINVAL;
	task_struct* t = get_current();
	if ((f & (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM)) && t->sig.signal->nr_threads > 1)
		return -EINVAL;
	if ((f & (CL_SHARE_SIGHAND | CL_SHARE_VM)) && READ_ONCE(t->sig.sighand->count) > 1)
		return -EINVAL;
	if (f & CL_NEW_USER_NS)
		return -EINVAL;
	if (f & NEW_NAMESPACES)
		return capable(CAP_SYS_ADMIN) ? -EINVAL : -EPERM;
	if (f & CL_SHARE_FS) {
		fs_struct* fs = current_fs();
		spin_lock(&fs->fs_lock);
		bool shared = fs->fs_users > 1 || fs == &init_fs;
		spin_unlock(&fs->fs_lock);
		if (shared) {
			int err = unshare_fs_struct();
			if (err)
				return err;
		}
	}
	task_files* files = t->files;
	if ((f & CL_SHARE_FILES) && files && atomic_read(&files->tf_users) > 1) {
		task_files* copy = files_dup(files, nullptr);
		if (IS_ERR(copy))
			return PTR_ERR(copy);
		files_put(current_files_replace(copy));
	}
	return 0;
}

} // namespace tarvo
