// arch_prctl: the FS and GS base registers of a 64-bit task (the thread
// pointer a C library sets up first). Bases at or above the user address
// limit are refused.
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/mm.h>
#include <tarvo/sched.h>

namespace tarvo {

namespace {

constexpr int ARCH_SET_GS = 0x1001;
constexpr int ARCH_SET_FS = 0x1002;
constexpr int ARCH_GET_FS = 0x1003;
constexpr int ARCH_GET_GS = 0x1004;

long set_base(unsigned long base, bool fs)
{
	if (base >= TASK_SIZE_64)
		return -EPERM;
	x86_thread_state* t = &get_current()->thread;
	unsigned long flags;
	local_irq_save(flags);
	if (fs) {
		t->fs_sel = 0;
		t->fs_base = base;
		asm volatile("mov %0, %%fs" : : "r"(0u) : "memory");
		native_write_msr(MSR_FS_BASE, base);
	} else {
		t->gs_base = base;
		// The user GS base waits in the kernel GS base register until
		// the return to user mode swaps it in.
		native_write_msr(MSR_KERNEL_GS_BASE, base);
	}
	local_irq_restore(flags);
	return 0;
}

} // namespace

long sys_arch_prctl(pt_regs* regs)
{
	const int code = static_cast<int>(regs->di);
	const unsigned long arg = regs->si;
	switch (code) {
	case ARCH_SET_FS:
		return set_base(arg, true);
	case ARCH_SET_GS:
		return set_base(arg, false);
	case ARCH_GET_FS:
		return put_user_u64(get_current()->thread.fs_base, reinterpret_cast<u64*>(arg)) ? -EFAULT : 0;
	case ARCH_GET_GS:
		return put_user_u64(get_current()->thread.gs_base, reinterpret_cast<u64*>(arg)) ? -EFAULT : 0;
	default:
		return -EINVAL;
	}
}

} // namespace tarvo
