// Signal frames: on the way to user mode, decide how an interrupted system
// call continues, build the 64-bit frame (below the red zone, or on the
// alternate stack) with the FPU image above it, and point the registers at
// the handler; rt_sigreturn undoes it, and a bad frame kills with SIGSEGV.
#include <asm/fpu.h>
#include <asm/fpu_signal.h>
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/boot_cmdline.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

namespace {

constexpr unsigned long RED_ZONE = 128;
constexpr unsigned long NO_STACK = ~0UL;
constexpr unsigned long X86_EFLAGS_DF_BIT = 0x400;

unsigned long max_sigframe_size;
bool strict_sas_size_flag;

bool syscall_frame(const pt_regs* regs) { return static_cast<int>(regs->orig_ax) != -1; }

void syscall_again(pt_regs* regs, unsigned long nr)
{
	regs->ax = nr;
	regs->ip -= 2;
}

// Rewrites a restart code in ax for a delivery (handler: true) or none.
void syscall_restart_decide(pt_regs* regs, const sig_action* action)
{
	if (!syscall_frame(regs))
		return;
	long ret = static_cast<long>(regs->ax);
	if (!action) {
		if (ret == -ERESTARTNOHAND || ret == -ERESTARTSYS || ret == -ERESTARTNOINTR)
			syscall_again(regs, regs->orig_ax);
		else if (ret == -ERESTART_RESTARTBLOCK)
			syscall_again(regs, NR_RESTART_SYSCALL);
		return;
	}
	switch (ret) {
	case -ERESTART_RESTARTBLOCK:
	case -ERESTARTNOHAND: regs->ax = static_cast<unsigned long>(-EINTR); break;
	case -ERESTARTSYS:
		if (!(action->flags & SA_RESTART)) {
			regs->ax = static_cast<unsigned long>(-EINTR);
			break;
		}
		[[fallthrough]];
	case -ERESTARTNOINTR: syscall_again(regs, regs->orig_ax); break;
	default: break;
	}
}

// The selector names a present, ring-3, writable data segment.
bool ss_usable(unsigned long sel)
{
	unsigned long rights = 0;
	bool valid;
	asm("lar %[sel], %[rights]\n\tsetz %[valid]" : [rights] "=r"(rights), [valid] "=qm"(valid) : [sel] "r"(sel));
	return valid && (rights & 0xfa00) == 0xf200;
}

void ss_fixup(pt_regs* regs)
{
	if (!ss_usable(regs->ss & 0xffff))
		regs->ss = __USER_DS;
}

unsigned long get_sigframe(const signal_delivery* d, pt_regs* regs, unsigned long frame_size, unsigned long* fpu_area)
{
	task_struct* t = cpu_current_task();
	unsigned long sp = regs->sp;
	bool disarm = t->sig.altstack_flags & SS_AUTODISARM;
	bool nested = !disarm && sp_on_altstack(sp, t->sig.altstack_base, t->sig.altstack_size);
	bool entering = false;
	sp -= RED_ZONE;
	if ((d->action.flags & SA_ONSTACK) && t->sig.altstack_size &&
	    (disarm || !sp_on_altstack(sp, t->sig.altstack_base, t->sig.altstack_size))) {
		sp = t->sig.altstack_base + t->sig.altstack_size;
		entering = true;
	}
	unsigned long fpu_size;
	sp = fpu_sigframe_alloc(sp, fpu_area, &fpu_size);
	sp = ((sp - frame_size) & ~15UL) - 8;
	if ((nested || entering) && !sp_on_altstack(sp, t->sig.altstack_base, t->sig.altstack_size)) {
		static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (show_unhandled_signals && __ratelimit(&rs))
			pr_info("signal: %s[%d] overflowed sigaltstack\n", t->command_name, t->pid);
		return NO_STACK;
	}
	if (!fpu_copy_to_sigframe(*fpu_area, fpu_size))
		return NO_STACK;
	return sp;
}

int setup_signal_frame(signal_delivery* d, pt_regs* regs)
{
	task_struct* t = cpu_current_task();
	u64 mask = t->sig.restore_saved_mask ? t->sig.saved_mask : t->sig.blocked;
	if (!(d->action.flags & SA_RESTORER))
		return -EFAULT;
	unsigned long fpu_area;
	unsigned long f = get_sigframe(d, regs, sizeof(rt_sigframe), &fpu_area);
	if (f == NO_STACK || f > TASK_SIZE_MAX - sizeof(rt_sigframe))
		return -EFAULT;
	rt_sigframe frame{};
	frame.restorer = d->action.restorer;
	frame.uc_flags = UC_SIGCONTEXT_SS | (fpu_kernel_config.max_features ? UC_FP_XSTATE : 0) |
			 ((regs->cs & 0xffff) == __USER_CS ? UC_STRICT_RESTORE_SS : 0);
	frame.ss_base = t->sig.altstack_base;
	frame.ss_flags = t->sig.altstack_flags;
	frame.ss_size = t->sig.altstack_size;
	frame.r8 = regs->r8, frame.r9 = regs->r9, frame.r10 = regs->r10, frame.r11 = regs->r11;
	frame.r12 = regs->r12, frame.r13 = regs->r13, frame.r14 = regs->r14, frame.r15 = regs->r15;
	frame.di = regs->di, frame.si = regs->si, frame.bp = regs->bp, frame.bx = regs->bx;
	frame.dx = regs->dx, frame.ax = regs->ax, frame.cx = regs->cx, frame.sp = regs->sp, frame.ip = regs->ip;
	frame.flags = regs->flags;
	frame.cs = static_cast<u16>(regs->cs);
	frame.ss = static_cast<u16>(regs->ss);
	frame.err = t->thread.error_code;
	frame.trapno = t->thread.trap_number;
	frame.oldmask = mask;
	frame.cr2 = t->thread.fault_address;
	frame.fpstate = fpu_area;
	frame.sigmask = mask;
	unsigned long len = sigframe::INFO;
	if (d->action.flags & SA_SIGINFO) {
		memcpy(frame.info, &d->info, sizeof(d->info));
		len = sizeof(frame);
	}
	// The reserved words are not written: copy around them.
	if (copy_to_user(reinterpret_cast<void*>(f), &frame, sigframe::RESERVED) ||
	    copy_to_user(reinterpret_cast<void*>(f + sigframe::SIGMASK), &frame.sigmask, len - sigframe::SIGMASK))
		return -EFAULT;

	regs->di = static_cast<unsigned long>(d->sig);
	regs->ax = 0;
	regs->si = f + sigframe::INFO;
	regs->dx = f + sigframe::UC_FLAGS;
	regs->ip = d->action.handler;
	regs->sp = f;
	regs->cs = __USER_CS;
	if ((regs->ss & 0xffff) != __USER_DS)
		ss_fixup(regs);
	return 0;
}

void signal_fault(pt_regs* regs, unsigned long frame, const char* where)
{
	task_struct* t = cpu_current_task();
	static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (show_unhandled_signals && __ratelimit(&rs))
		printk("%s%s[%d] bad frame in %s frame:%px ip:%lx sp:%lx orax:%lx\n", t->pid > 1 ? KERN_INFO : KERN_EMERG,
		       t->command_name, t->pid, where, reinterpret_cast<void*>(frame), regs->ip, regs->sp, regs->orig_ax);
	force_sig(SIGSEGV);
}

bool restore_signal_context(pt_regs* regs, unsigned long uctx, unsigned long uc_flags)
{
	task_struct* t = cpu_current_task();
	t->sig.restart.fn = restart_syscall_refused;
	unsigned long mc[sigframe::MCONTEXT_READ / 8];
	if (copy_from_user(mc, reinterpret_cast<void*>(uctx), sizeof(mc)))
		return false;
	const rt_sigframe* f = reinterpret_cast<const rt_sigframe*>(reinterpret_cast<const u8*>(mc) - sigframe::MCONTEXT);
	regs->r8 = f->r8, regs->r9 = f->r9, regs->r10 = f->r10, regs->r11 = f->r11;
	regs->r12 = f->r12, regs->r13 = f->r13, regs->r14 = f->r14, regs->r15 = f->r15;
	regs->di = f->di, regs->si = f->si, regs->bp = f->bp, regs->bx = f->bx;
	regs->dx = f->dx, regs->ax = f->ax, regs->cx = f->cx, regs->sp = f->sp, regs->ip = f->ip;
	regs->orig_ax = ~0UL;
	regs->cs = f->cs | 3;
	regs->ss = f->ss | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (f->flags & FIX_EFLAGS);
	// Selectors the return to user mode refuses fault there, as the
	// program's own fault; only a frame without the strict flag has its
	// stack selector made usable.
	if (!(uc_flags & UC_STRICT_RESTORE_SS) && (regs->cs & 0xffff) == __USER_CS)
		ss_fixup(regs);
	return fpu_restore_sigframe(f->fpstate);
}

} // namespace

void signal_deliver_or_restart(pt_regs* regs)
{
	signal_delivery d;
	if (signal_deliver_next(&d)) {
		syscall_restart_decide(regs, &d.action);
		// A stepped task stops again on the handler's first instruction.
		bool stepping = task_thread_flag(cpu_current_task(), THREAD_SINGLE_STEP);
		if (stepping)
			single_step_off(cpu_current_task());
		int err = setup_signal_frame(&d, regs);
		if (!err) {
			regs->flags &= ~(X86_EFLAGS_DF_BIT | X86_EFLAGS_RF | X86_EFLAGS_TF);
			fpu_clear_user_regs();
		}
		signal_setup_done(err != 0, &d, stepping);
		return;
	}
	syscall_restart_decide(regs, nullptr);
	task_struct* t = cpu_current_task();
	if (t->sig.restore_saved_mask) {
		t->sig.restore_saved_mask = false;
		blocked_set_checked(t->sig.saved_mask);
	}
}

long sys_rt_sigreturn(pt_regs* regs)
{
	unsigned long f = regs->sp - 8;
	u64 mask;
	unsigned long uc_flags;
	if (f > TASK_SIZE_MAX - sizeof(rt_sigframe) ||
	    copy_from_user(&mask, reinterpret_cast<void*>(f + sigframe::SIGMASK), sizeof(mask)) ||
	    copy_from_user(&uc_flags, reinterpret_cast<void*>(f + sigframe::UC_FLAGS), sizeof(uc_flags)))
		goto bad;
	blocked_set_checked(mask);
	if (altstack_restore(reinterpret_cast<void*>(f + sigframe::SS_BASE)))
		goto bad;
	if (!restore_signal_context(regs, f + sigframe::MCONTEXT, uc_flags))
		goto bad;
	return static_cast<long>(regs->ax);
bad:
	signal_fault(regs, f, "rt_sigreturn");
	return 0;
}

unsigned long max_sigframe_size_get() { return max_sigframe_size; }

// Every feature is static here (no dynamic FPU state): any size passes
// unless the strict check was asked for at boot.
bool altstack_size_valid(unsigned long size)
{
	if (!strict_sas_size_flag)
		return true;
	return size > max_sigframe_size;
}

static int __init strict_sas_size_setup(char* arg)
{
	strict_sas_size_flag = !arg || !*arg || *arg == '1' || *arg == 'y' || *arg == 'Y';
	return 1;
}
__setup("strict_sas_size", strict_sas_size_setup);

static int __init sigframe_size_init()
{
	max_sigframe_size = (fpu_sigframe_size_max() + 518 + 15) & ~15UL;
	pr_info("signal: max sigframe size: %lu\n", max_sigframe_size);
	return 0;
}
early_initcall(sigframe_size_init);

} // namespace tarvo
