// The C half of the system-call entry and the work every return to user
// mode runs: rescheduling, signals and queued resume work, looped until no
// work flag is left, then the last preparations with interrupts off.
#include <asm/fpu.h>
#include <asm/io_bitmap.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <tarvo/errno.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/task_work.h>

namespace tarvo {

// Resume work, rescheduling and the two signal bits.
constexpr unsigned long EXIT_TO_USER_WORK = 0x2300e;

static void resume_user_work()
{
	task_clear_thread_flag(cpu_current_task(), TI_NOTIFY_RESUME);
	task_work_drain();
}

static unsigned long thread_flags_now() { return __atomic_load_n(&cpu_current_task()->thread_flags, __ATOMIC_RELAXED); }

// Called and returning with interrupts off; each pass re-reads the flags
// with interrupts off, so a flag an interrupt sets is never missed.
static void exit_to_user_work_loop(pt_regs* regs)
{
	unsigned long flags = thread_flags_now();
	while (flags & EXIT_TO_USER_WORK) {
		local_irq_enable();
		if (flags & (1UL << TI_NEED_RESCHED))
			schedule();
		if (flags & ((1UL << TI_SIGPENDING) | (1UL << TI_NOTIFY_SIGNAL)))
			signal_deliver_or_restart(regs);
		if (flags & (1UL << TI_NOTIFY_RESUME))
			resume_user_work();
		local_irq_disable();
		flags = thread_flags_now();
	}
}

// With interrupts off, after the last pass of the loop.
static void arch_user_return_prepare()
{
	unsigned long flags = thread_flags_now();
	if (flags & (1UL << TI_IO_BITMAP))
		pv_ops.cpu.update_io_bitmap();
	if (flags & (1UL << TI_NEED_FPU_LOAD))
		switch_fpu_return();
}

extern "C" void irqentry_exit_to_user(pt_regs* regs)
{
	local_irq_disable();
	exit_to_user_work_loop(regs);
	arch_user_return_prepare();
}

extern "C" bool syscall_handle(pt_regs* regs, int nr)
{
	local_irq_enable();
	task_struct* t = cpu_current_task();
	unsigned long work = READ_ONCE(t->syscall_work);
	if (work & SW_ENTRY_WORK)
		nr = static_cast<int>(syscall_entry_work(regs, nr, work));
	if (static_cast<unsigned int>(nr) < NR_SYSCALLS)
		regs->ax = static_cast<unsigned long>(syscall_invoke(regs, syscall_nr_clamp(static_cast<unsigned int>(nr))));
	else if (nr != -1)
		regs->ax = static_cast<unsigned long>(-ENOSYS);
	work = READ_ONCE(t->syscall_work);
	if (work & SW_EXIT_WORK)
		syscall_exit_work(regs, work);
	irqentry_exit_to_user(regs);
	return syscall_sysret_allowed(regs);
}

} // namespace tarvo
