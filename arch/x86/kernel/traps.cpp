// The C handlers of the processor exceptions (the page fault and NMI have
// their own files). Kernel-mode exceptions end in an exception-table fix-up,
// a warning that resumes, or the oops report. No user-mode program runs
// yet: the signal side of these handlers arrives with the process code,
// and until then a user-mode frame is reported like a kernel one.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/dumpstack.h>
#include <asm/extable.h>
#include <asm/irqentry.h>
#include <asm/irqflags.h>
#include <asm/page_types.h>
#include <asm/ptrace_arch.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/text_patch.h>
#include <asm/traps.h>
#include <asm/umip.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/notifier.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/seams/mm.h>
#include <tarvo/signal.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

thread_fault_record boot_thread_fault;


// True when a die notifier asked to end the handling here.
static bool die_notified_stop(die_event ev, const char* str, pt_regs* regs, long err, unsigned long trap_nr, int sig)
{
	return notify_die_chain(ev, str, regs, err, static_cast<int>(trap_nr), sig) == NOTIFY_STOP;
}

static void fault_record(unsigned long trap_nr, unsigned long error_code)
{
	boot_thread_fault.trap_nr = trap_nr;
	boot_thread_fault.error_code = error_code;
}

// Interrupts on only when the interrupted context had them on.
static void cond_local_irq_enable(pt_regs* regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		arch_local_irq_enable();
}

static void cond_local_irq_disable(pt_regs* regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		arch_local_irq_disable();
}

// --- Bug traps --------------------------------------------------------------

bug_insn bug_decode(unsigned long ip, unsigned int* len)
{
	u8 insn[15];
	if (ip < TASK_SIZE_MAX || copy_from_kernel_nofault(insn, reinterpret_cast<const void*>(ip), sizeof(insn)))
		return BUG_INSN_NONE;
	return bug_decode_bytes(insn, len);
}

bool is_valid_bugaddr(unsigned long addr)
{
	u8 insn[2];
	if (addr < TASK_SIZE_MAX || copy_from_kernel_nofault(insn, reinterpret_cast<const void*>(addr), sizeof(insn)))
		return false;
	return insn[0] == 0x0f && insn[1] == 0x0b;
}

bool bug_trap_handle(pt_regs* regs)
{
	unsigned int len = 0;
	bug_insn type = bug_decode(regs->ip, &len);
	if (type == BUG_INSN_NONE)
		return false;
	bool handled = false;
	cond_local_irq_enable(regs);
	if (type == BUG_INSN_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

// --- Shared routines --------------------------------------------------------

// A trap in user mode is the task's signal: the frame reports the trap
// number and error code; a divide error and an invalid opcode carry their
// code and the instruction's address, the rest come as from the kernel.
static void user_trap_signal(pt_regs* regs, unsigned long trap_nr, long error_code, int sig)
{
	task_struct* t = get_current();
	t->thread.trap_number = trap_nr;
	t->thread.error_code = static_cast<unsigned long>(error_code);
	constexpr int FPE_INTDIV = 1, ILL_ILLOPN = 2;
	if (trap_nr == X86_TRAP_DE)
		force_sig_fault_current(sig, FPE_INTDIV, regs->ip);
	else if (trap_nr == X86_TRAP_UD)
		force_sig_fault_current(sig, ILL_ILLOPN, regs->ip);
	else
		force_sig(sig);
}

// The log line of a user fault that will end its program: only when the
// program has no handler for the signal, and rate limited.
static void trap_report_signal(task_struct* task, int sig, const char* kind, const char* str, pt_regs* regs,
			       long error_code)
{
	if (!show_unhandled_signals || !signal_is_unhandled(task, sig) || !__printk_ratelimit("show_signal"))
		return;
	printk(KERN_INFO "traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx", task->command_name, task->pid, kind, str,
	       regs->ip, regs->sp, static_cast<unsigned long>(error_code));
	if (print_area_of_address)
		print_area_of_address(" in ", regs->ip);
	pr_cont("\n");
}

static void trap_to_signal(unsigned long trap_nr, const char* str, pt_regs* regs, long error_code, int sig)
{
	if (user_mode(regs)) {
		trap_report_signal(get_current(), sig, "trap ", str, regs, error_code);
		user_trap_signal(regs, trap_nr, error_code, sig);
		return;
	}
	if (extable_apply_fixup(regs, trap_nr, static_cast<unsigned long>(error_code), 0))
		return;
	fault_record(trap_nr, static_cast<unsigned long>(error_code));
	die_report(str, regs, error_code);
}

static void error_trap(pt_regs* regs, long error_code, const char* str, unsigned long trap_nr, int sig)
{
	irqentry_state state = irqentry_enter_state(regs);
	if (die_notified_stop(DIE_TRAP, str, regs, error_code, trap_nr, sig)) {
		irqentry_exit_state(regs, state);
		return;
	}
	cond_local_irq_enable(regs);
	trap_to_signal(trap_nr, str, regs, error_code, sig);
	cond_local_irq_disable(regs);
	irqentry_exit_state(regs, state);
}

static void fpu_error_trap(pt_regs* regs, unsigned long trap_nr)
{
	const char* str = trap_nr == X86_TRAP_MF ? "fpu exception" : "simd exception";
	irqentry_state state = irqentry_enter_state(regs);
	cond_local_irq_enable(regs);
	if (user_mode(regs)) {
		user_trap_signal(regs, trap_nr, 0, SIGFPE);
	} else if (!extable_apply_fixup(regs, trap_nr, 0, 0)) {
		fault_record(trap_nr, 0);
		if (!die_notified_stop(DIE_TRAP, str, regs, 0, trap_nr, SIGFPE))
			die_report(str, regs, 0);
	}
	cond_local_irq_disable(regs);
	irqentry_exit_state(regs, state);
}

// True when an exception-table entry repaired the frame.
static bool gp_fixup_or_notify(pt_regs* regs, unsigned long trap_nr, unsigned long error_code, const char* str)
{
	if (extable_apply_fixup(regs, trap_nr, error_code, 0))
		return true;
	fault_record(trap_nr, error_code);
	return die_notified_stop(DIE_GPF, str, regs, static_cast<long>(error_code), trap_nr, SIGSEGV);
}

// --- A faulting return to user mode ---------------------------------------

// The IRET back to user mode refused what it was given (a selector, a
// non-canonical address). The frame becomes the one a fault of user mode at
// the IRET's destination would have left: the general registers as saved,
// the hardware words the IRET was loading, at the top of the entry stack,
// from where the entry code moves it to the thread stack. The old frame may
// overlap the new place, hence the copy through the stack.
extern "C" pt_regs* bad_iret_fixup(const pt_regs* bad)
{
	pt_regs fixed;
	memcpy(&fixed, bad, offsetof(pt_regs, ip));
	memcpy(&fixed.ip, reinterpret_cast<const void*>(bad->sp), sizeof(pt_regs) - offsetof(pt_regs, ip));
	auto* top = reinterpret_cast<pt_regs*>(this_cpu_var(cpu_tss_rw).x86_tss.sp0);
	pt_regs* place = top - 1;
	memcpy(place, &fixed, sizeof(fixed));
	BUG_ON(!user_mode(place));
	return place;
}

// --- Handlers ---------------------------------------------------------------

extern "C" void exc_divide_error(pt_regs* regs) { error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE); }
extern "C" void exc_overflow(pt_regs* regs) { error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV); }
extern "C" void exc_bounds(pt_regs* regs) { error_trap(regs, 0, "bounds", X86_TRAP_BR, SIGSEGV); }

extern "C" void exc_coproc_segment_overrun(pt_regs* regs)
{
	error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE);
}

extern "C" void exc_invalid_tss(pt_regs* regs, unsigned long error_code)
{
	error_trap(regs, static_cast<long>(error_code), "invalid TSS", X86_TRAP_TS, SIGSEGV);
}

extern "C" void exc_segment_not_present(pt_regs* regs, unsigned long error_code)
{
	error_trap(regs, static_cast<long>(error_code), "segment not present", X86_TRAP_NP, SIGBUS);
}

extern "C" void exc_stack_segment(pt_regs* regs, unsigned long error_code)
{
	error_trap(regs, static_cast<long>(error_code), "stack segment", X86_TRAP_SS, SIGBUS);
}

extern "C" void exc_invalid_op(pt_regs* regs)
{
	// A warning resumes after its UD2 without the entry bookkeeping.
	if (!user_mode(regs) && bug_trap_handle(regs))
		return;
	error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL);
}

extern "C" void exc_int3(pt_regs* regs)
{
	if (user_mode(regs)) {
		irqentry_state state = irqentry_enter_state(regs);
		user_trap_signal(regs, X86_TRAP_BP, 0, SIGTRAP);
		irqentry_exit_state(regs, state);
		return;
	}
	if (text_patch_int3_handler(regs))
		return;
	irqentry_state state = nmi_enter_count(regs);
	if (!die_notified_stop(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP))
		die_report("int3", regs, 0);
	nmi_exit_count(regs, state);
}

constexpr unsigned long DR6_RESERVED = 0xffff0ff0UL;
constexpr unsigned long DR_STEP = 0x4000;
constexpr unsigned long DR7_FIXED_1 = 0x400;
constexpr unsigned long X86_EFLAGS_TF = 0x100;

extern "C" void exc_debug(pt_regs* regs)
{
	unsigned long dr6, dr7;
	asm volatile("mov %%db6, %0" : "=r"(dr6));
	asm volatile("mov %0, %%db6" : : "r"(DR6_RESERVED));
	dr6 ^= DR6_RESERVED;

	// No breakpoint may recurse while this runs.
	asm volatile("mov %%db7, %0" : "=r"(dr7));
	asm volatile("mov %0, %%db7" : : "r"(DR7_FIXED_1));
	irqentry_state state = nmi_enter_count(regs);
	// A notifier may clear the bits it consumed.
	if (dr6 && !die_notified_stop(DIE_DEBUG, "debug", regs, reinterpret_cast<long>(&dr6), 0, SIGTRAP) &&
	    (dr6 & DR_STEP)) {
		WARN_ON_ONCE(true);
		regs->flags &= ~X86_EFLAGS_TF;
	}
	nmi_exit_count(regs, state);
	asm volatile("mov %0, %%db7" : : "r"(dr7));
}

// A debug trap in user mode: a single step, a debugger's breakpoint, or
// an INT1 instruction. The step bit is remembered as the thread's debug
// status, breakpoint hits add theirs; any of them sends SIGTRAP.
extern "C" void exc_debug_user(pt_regs* regs)
{
	constexpr unsigned long DR_TRAP_BITS = 0xf;
	constexpr int TRAP_BRKPT = 1, TRAP_TRACE = 2, TRAP_HWBKPT = 4;
	unsigned long dr6;
	asm volatile("mov %%db6, %0" : "=r"(dr6));
	asm volatile("mov %0, %%db6" : : "r"(DR6_RESERVED));
	dr6 ^= DR6_RESERVED;
	irqentry_state state = irqentry_enter_state(regs);
	task_struct* t = get_current();
	t->thread.dr6_shadow = dr6 & DR_STEP;
	task_clear_thread_flag(t, THREAD_BLOCK_STEP);
	const bool icebp = !dr6;
	if (!die_notified_stop(DIE_DEBUG, "debug", regs, reinterpret_cast<long>(&dr6), 0, SIGTRAP)) {
		local_irq_enable();
		dr6 |= t->thread.dr6_shadow;
		if ((dr6 & (DR_TRAP_BITS | DR_STEP)) || icebp) {
			int code = (dr6 & DR_STEP) ? TRAP_TRACE : (dr6 & DR_TRAP_BITS) ? TRAP_HWBKPT : TRAP_BRKPT;
			debug_trap_signal(regs, 0, code);
		}
		local_irq_disable();
	}
	irqentry_exit_state(regs, state);
}

constexpr unsigned long X86_CR0_TS = 1UL << 3;

extern "C" void exc_device_not_available(pt_regs* regs)
{
	irqentry_state state = irqentry_enter_state(regs);
	unsigned long cr0 = read_cr0();
	if (cr0 & X86_CR0_TS) {
		WARN_ONCE(true, "CR0.TS was set");
		asm volatile("clts");
	} else {
		die_report("unexpected #NM exception", regs, 0);
	}
	irqentry_exit_state(regs, state);
}

extern "C" void exc_double_fault(pt_regs* regs, unsigned long error_code)
{
	unsigned long cr2 = read_cr2();
	nmi_enter_count(regs);
	(void)notify_die_chain(DIE_TRAP, "double fault", regs, static_cast<long>(error_code), X86_TRAP_DF, SIGSEGV);
	fault_record(X86_TRAP_DF, error_code);

	// An overflow into the guard page below a stack: the address is on no
	// stack, the page above it is.
	stack_info info;
	auto* fault = reinterpret_cast<unsigned long*>(cr2);
	if (stack_info_get(fault, nullptr, &info, nullptr) &&
	    !stack_info_get(reinterpret_cast<unsigned long*>(cr2 + PAGE_SIZE), nullptr, &info, nullptr)) {
		const char* name = stack_kind_name(info.type);
		pr_emerg("BUG: %s stack guard page was hit at %p (stack is %p..%p)\n", name, fault, info.begin,
			 info.end);
		die_report("stack guard page", regs, 0);
		char msg[64];
		snprintf(msg, sizeof(msg), "%s stack guard hit", name);
		panic("%s", msg);
	}
	pr_emerg("traps: PANIC: double fault, error_code: 0x%lx\n", error_code);
	die_report("double fault", regs, static_cast<long>(error_code));
	panic("Machine halted.");
}

// The memory operand of the faulting instruction, for the loads the
// decoder knows.
static bool gp_fault_address(pt_regs* regs, unsigned long* addr)
{
	u8 insn[15];
	if (copy_from_kernel_nofault(insn, reinterpret_cast<const void*>(regs->ip), sizeof(insn)))
		return false;
	mov_load_operand op;
	for (unsigned int len = 3; len <= 8; len++) {
		if (decode_mov_load(insn, len, regs, &op)) {
			*addr = op.address;
			return true;
		}
	}
	return false;
}

extern "C" void exc_general_protection(pt_regs* regs, unsigned long error_code)
{
	char desc[92] = "general protection fault";
	irqentry_state state = irqentry_enter_state(regs);
	cond_local_irq_enable(regs);

	if (user_mode(regs)) {
		if (!umip_emulate_fault(regs)) {
			trap_report_signal(get_current(), SIGSEGV, "", desc, regs, static_cast<long>(error_code));
			user_trap_signal(regs, X86_TRAP_GP, static_cast<long>(error_code), SIGSEGV);
		}
	} else if (!gp_fixup_or_notify(regs, X86_TRAP_GP, error_code, desc)) {
		unsigned long gp_addr = 0;
		if (error_code) {
			snprintf(desc, sizeof(desc), "segment-related general protection fault");
		} else if (gp_fault_address(regs, &gp_addr)) {
			bool non_canonical = gp_addr < 0xffff800000000000UL && gp_addr + 8 - 1 > 0x7fffffffffffUL;
			snprintf(desc, sizeof(desc), "general protection fault, %s 0x%lx",
				 non_canonical ? "probably for non-canonical address" : "maybe for address", gp_addr);
			if (!non_canonical)
				gp_addr = 0;
		}
		die_report_at(desc, regs, static_cast<long>(error_code), gp_addr);
	}
	cond_local_irq_disable(regs);
	irqentry_exit_state(regs, state);
}

extern "C" void exc_spurious_interrupt_bug(pt_regs* regs)
{
	irqentry_state state = irqentry_enter_state(regs);
	irqentry_exit_state(regs, state);
}

extern "C" void exc_coprocessor_error(pt_regs* regs) { fpu_error_trap(regs, X86_TRAP_MF); }
extern "C" void exc_simd_coprocessor_error(pt_regs* regs) { fpu_error_trap(regs, X86_TRAP_XF); }

extern "C" void exc_alignment_check(pt_regs* regs, unsigned long error_code)
{
	irqentry_state state = irqentry_enter_state(regs);
	if (!die_notified_stop(DIE_TRAP, "alignment check", regs, static_cast<long>(error_code), X86_TRAP_AC, SIGBUS))
		die_report("Split lock detected\n", regs, static_cast<long>(error_code));
	irqentry_exit_state(regs, state);
}

// Machine checks are handled by the machine-check code, which this kernel
// does not have yet: report the exception.
extern "C" void exc_machine_check(pt_regs* regs)
{
	irqentry_state state = nmi_enter_count(regs);
	die_report("machine check", regs, 0);
	nmi_exit_count(regs, state);
}

extern "C" void exc_virtualization_exception(pt_regs* regs)
{
	irqentry_state state = irqentry_enter_state(regs);
	if (!gp_fixup_or_notify(regs, X86_TRAP_VE, 0, "VE fault"))
		die_report_at("VE fault", regs, 0, 0);
	irqentry_exit_state(regs, state);
}

// Vectors 21-31, which this configuration never expects.
extern "C" void exc_unexpected(pt_regs* regs, unsigned long vector)
{
	irqentry_state state = nmi_enter_count(regs);
	char desc[40];
	snprintf(desc, sizeof(desc), "unexpected exception %lu", vector);
	die_report(desc, regs, static_cast<long>(regs->orig_ax));
	nmi_exit_count(regs, state);
}

} // namespace tarvo
