// System calls whose facility is not part of this system. Each keeps an
// entry of its own, answering -ENOSYS without looking at its arguments, so
// that the table keeps one entry per number.
#include <tarvo/errno.h>
#include <tarvo/syscalls.h>

namespace tarvo {

#define SYSCALL_NI(nr, name, kind) SYSCALL_NI_##kind(name)
#define SYSCALL_NI_built(name)
#define SYSCALL_NI_later(name)
#define SYSCALL_NI_unconfigured(name) \
	long sys_##name(pt_regs* regs) { return -ENOSYS; }
SYSCALL_LIST(SYSCALL_NI)

} // namespace tarvo
