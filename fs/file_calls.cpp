// close, dup, dup2, dup3 and close_range, and installing received files.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/file.h>
#include <tarvo/fdtable.h>
#include <tarvo/syscalls.h>

namespace tarvo {

int receive_fd(file* f, int* user_fd, unsigned int open_flags)
{
	int fd = get_unused_fd_flags(open_flags);
	if (fd < 0)
		return fd;
	if (user_fd && copy_to_user(user_fd, &fd, sizeof(fd))) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return -EFAULT;
	}
	fd_install(static_cast<unsigned int>(fd), file_take_ref(f));
	return fd;
}

int fd_receive_replace(int fd, file* f, unsigned int open_flags)
{
	int err = fd_replace(static_cast<unsigned int>(fd), f, open_flags);
	return err ? err : fd;
}

long sys_close(pt_regs* regs) { return close_fd(static_cast<unsigned int>(regs->di)); }

long sys_dup(pt_regs* regs) { return fd_dup(static_cast<unsigned int>(regs->di)); }

long sys_dup2(pt_regs* regs) { return fd_dup2(static_cast<unsigned int>(regs->di), static_cast<unsigned int>(regs->si)); }

long sys_dup3(pt_regs* regs)
{
	return fd_dup3(static_cast<unsigned int>(regs->di), static_cast<unsigned int>(regs->si),
		       static_cast<unsigned int>(regs->dx));
}

long sys_close_range(pt_regs* regs)
{
	return close_range(static_cast<unsigned int>(regs->di), static_cast<unsigned int>(regs->si),
			   static_cast<unsigned int>(regs->dx));
}

} // namespace tarvo
