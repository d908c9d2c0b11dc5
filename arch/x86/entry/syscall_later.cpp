// Default handlers of the calls whose owning subsystem is not built yet:
// each answers -ENOSYS, exactly like an absent number, until the owner's
// own (strong) definition of the same handler is linked in its place.
#include <tarvo/errno.h>
#include <tarvo/syscalls.h>

namespace tarvo {

#define SYSCALL_LATER(nr, name, kind) SYSCALL_LATER_##kind(name)
#define SYSCALL_LATER_built(name)
#define SYSCALL_LATER_unconfigured(name)
#define SYSCALL_LATER_later(name) \
	__attribute__((weak)) long sys_##name(pt_regs* regs) { return -ENOSYS; }
SYSCALL_LIST(SYSCALL_LATER)

} // namespace tarvo
