// Register and stack dumps, and the oops report.
#pragma once

#include <asm/ptrace.h>

namespace tarvo {

enum show_regs_mode {
	SHOW_REGS_SHORT = 0,
	SHOW_REGS_USER = 1,
	SHOW_REGS_ALL = 2,
};

void register_dump_lines(pt_regs* regs, show_regs_mode mode, const char* log_lvl);
void code_bytes_dump(pt_regs* regs, const char* log_lvl);
// Task line, registers, and for kernel frames the call trace.
void show_regs(pt_regs* regs);
void dump_stack_lvl(const char* log_lvl);
void dump_stack();

unsigned long oops_lock_enter();
void oops_lock_leave(unsigned long flags, pt_regs* regs, int signr);
// Prints the oops; ends the task (or the machine) unless a die notifier
// took it over.
void die_report(const char* str, pt_regs* regs, long err);
void die_report_at(const char* str, pt_regs* regs, long err, unsigned long gp_addr);
int die_report_body(const char* str, pt_regs* regs, long err);
// The oops header line ("Oops: ...").
void oops_header_print(const char* str, pt_regs* regs, long err);

unsigned long profile_pc(pt_regs* regs);

} // namespace tarvo
