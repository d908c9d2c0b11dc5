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

} // namespace tarvo
