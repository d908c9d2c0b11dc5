// close, dup, dup2, dup3 and close_range.
#include <asm/ptrace.h>
#include <tarvo/fdtable.h>
#include <tarvo/syscalls.h>

namespace tarvo {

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
