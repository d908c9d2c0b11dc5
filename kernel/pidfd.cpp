// Pid file descriptors: files on the anonymous inode that hold a reference
// on an identifier. They poll readable when the process (all its threads)
// or, for a thread pidfd, the thread has exited; exit wakes the
// identifier's `wait_pidfd` queue. A caller that may attach to the process
// can take copies of its open files through one (pidfd_getfd).
#include <asm/ptrace.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/anon_inodes.h>
#include <tarvo/open.h>
#include <tarvo/pid.h>
#include <tarvo/pidfd.h>
#include <tarvo/poll.h>
#include <tarvo/ptrace.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/syscalls.h>

#include "task_tree.h"

namespace tarvo {

namespace {

bool pidfd_exited(pid* p, bool thread)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* t = pid_task(p, PIDTYPE_PID);
	const bool exited = !t || (t->exit_phase && (thread || t->sig.signal->nr_threads <= 1));
	spin_unlock_irqrestore(&task_list_lock, flags);
	return exited;
}

unsigned int pidfd_poll(file* f, poll_wait_table* table)
{
	auto* p = static_cast<pid*>(f->f_private);
	poll_wait(f, &p->wait_pidfd, table);
	return pidfd_exited(p, f->f_open_flags & PIDFD_THREAD) ? POLLIN | POLLRDNORM : 0;
}

int pidfd_release(inode*, file* f)
{
	put_pid(static_cast<pid*>(f->f_private));
	return 0;
}

const file_operations pidfd_fops = {
	.poll = pidfd_poll,
	.release = pidfd_release,
};

// The task's file at fd, referenced, for a caller that may attach to it;
// the exec-update lock keeps the check and the lookup on one image.
file* pidfd_target_file(task_struct* task, unsigned int fd)
{
	rw_semaphore* exec_lock = &task->sig.signal->exec_update_lock;
	if (int err = down_read_killable(exec_lock))
		return ERR_PTR<file>(err);
	file* f = ERR_PTR<file>(-EPERM);
	if (ptrace_access_allowed(task, PT_MODE_ATTACH | PT_MODE_REALCREDS)) {
		task_files* files = task_files_get(task);
		f = files ? files_lookup_ref(files, fd, 0) : nullptr;
		if (files)
			files_put(files);
		// A task past releasing its files has none to give.
		if (!f)
			f = ERR_PTR<file>((READ_ONCE(task->flags) & TF_EXITING) ? -ESRCH : -EBADF);
	}
	up_read(exec_lock);
	return f;
}

} // namespace

int pidfd_file_prepare(pid* p, unsigned int flags, file** out)
{
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	file* f = anon_inode_getfile("[pidfd]", &pidfd_fops, get_pid(p), static_cast<int>(flags | O_RDWR));
	if (IS_ERR(f)) {
		put_pid(p);
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(f));
	}
	f->f_open_flags |= flags & PIDFD_THREAD;
	*out = f;
	return fd;
}

pid* pidfd_to_pid(int fd, unsigned int* open_flags)
{
	file* f = fd < 0 ? nullptr : fget(static_cast<unsigned int>(fd));
	if (!f)
		return ERR_PTR<pid>(-EBADF);
	pid* p = nullptr;
	if (f->f_op == &pidfd_fops) {
		p = get_pid(static_cast<pid*>(f->f_private));
		*open_flags = f->f_open_flags;
	}
	fput(f);
	return p ? p : ERR_PTR<pid>(-EBADF);
}

long sys_pidfd_open(pt_regs* regs)
{
	const int nr = static_cast<int>(regs->di);
	const unsigned int flags = static_cast<unsigned int>(regs->si);
	if ((flags & ~(O_NONBLOCK | PIDFD_THREAD)) || nr <= 0)
		return -EINVAL;
	pid* p = find_get_pid(nr);
	if (!p)
		return -ESRCH;
	// A process pidfd needs a process behind the number, a thread pidfd a thread.
	unsigned long irqflags;
	spin_lock_irqsave(&task_list_lock, irqflags);
	const bool named = pid_task(p, (flags & PIDFD_THREAD) ? PIDTYPE_PID : PIDTYPE_TGID) != nullptr;
	spin_unlock_irqrestore(&task_list_lock, irqflags);
	file* f = nullptr;
	int fd = named ? pidfd_file_prepare(p, flags, &f) : -EINVAL;
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), f);
	put_pid(p);
	return fd;
}

long sys_pidfd_getfd(pt_regs* regs)
{
	const int pidfd = static_cast<int>(regs->di);
	const unsigned int target_fd = static_cast<unsigned int>(regs->si);
	if (static_cast<unsigned int>(regs->dx))
		return -EINVAL;
	unsigned int open_flags;
	pid* p = pidfd_to_pid(pidfd, &open_flags);
	if (IS_ERR(p))
		return PTR_ERR(p);
	task_struct* task = get_pid_task(p, PIDTYPE_PID);
	put_pid(p);
	if (!task)
		return -ESRCH;
	file* f = pidfd_target_file(task, target_fd);
	put_task_struct(task);
	if (IS_ERR(f))
		return PTR_ERR(f);
	int fd = receive_fd(f, nullptr, O_CLOEXEC);
	fput(f);
	return fd;
}

} // namespace tarvo
