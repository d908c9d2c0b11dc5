// The system-call body's decisions that depend only on the frame: the call
// number's range and clamp, and whether the return may use SYSRET.
#pragma once

#include <asm/ptrace.h>
#include <asm/segment.h>
#include <tarvo/syscalls.h>

namespace tarvo {

constexpr unsigned long X86_EFLAGS_TF = 1UL << 8;
constexpr unsigned long X86_EFLAGS_RF = 1UL << 16;
// The highest address SYSRET may return to: the page below the user limit
// 0x7ffffffff000 (SYSRET to a non-canonical address faults in the kernel).
constexpr unsigned long SYSRET_MAX_IP = 0x7fffffffefffUL;

// nr when it lies in the table, 0 otherwise, computed without a branch so
// that a mispredicted bound check cannot index past the table.
inline unsigned int syscall_nr_clamp(unsigned int nr)
{
	unsigned long mask;
	asm("cmpq %2, %1; sbbq %0, %0" : "=r"(mask) : "r"(static_cast<unsigned long>(nr)), "i"(NR_SYSCALLS) : "cc");
	return nr & static_cast<unsigned int>(mask);
}

// SYSRET restores rip from rcx and the flags from r11 and always returns
// to the standard user selectors: the frame must say exactly that, with no
// single-step or resume flag to honour.
inline bool syscall_sysret_allowed(const pt_regs* regs)
{
	if (regs->cx != regs->ip || regs->r11 != regs->flags)
		return false;
	if ((regs->cs & 0xffff) != __USER_CS || (regs->ss & 0xffff) != __USER_DS)
		return false;
	if (regs->ip > SYSRET_MAX_IP)
		return false;
	return !(regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_RF));
}

// The C body of the entry: runs the call and the exit work; true when the
// return may use SYSRET.
extern "C" bool syscall_handle(pt_regs* regs, int nr);
// The exit work of every return to user mode, with interrupts off on return.
extern "C" void irqentry_exit_to_user(pt_regs* regs);
// A thread's first entry to user mode through its frame (interrupts off).
extern "C" [[noreturn]] void user_mode_enter(pt_regs* regs);

extern "C" char syscall_entry[];
extern "C" char syscall_entry_compat_reject[];

} // namespace tarvo
