// The register frame saved on entry to the kernel from an exception,
// interrupt or system call.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	// The error code of an exception, or -1 (system-call number on entry).
	unsigned long orig_ax;
	// The hardware frame.
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};

// The frame returns to user mode (privilege level in the code selector).
inline bool user_mode(const pt_regs* regs) { return (regs->cs & 3) != 0; }

// A general register by its number in the instruction encoding (0 rax,
// 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp, 6 rsi, 7 rdi, 8-15 r8-r15); null for
// any other number.
inline unsigned long* pt_regs_register(pt_regs* regs, unsigned int reg)
{
	unsigned long* const slots[16] = { &regs->ax, &regs->cx, &regs->dx, &regs->bx, &regs->sp, &regs->bp,
					   &regs->si, &regs->di, &regs->r8, &regs->r9, &regs->r10, &regs->r11,
					   &regs->r12, &regs->r13, &regs->r14, &regs->r15 };
	return reg < 16 ? slots[reg] : nullptr;
}

} // namespace tarvo
