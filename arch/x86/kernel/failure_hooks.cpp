// Weak links to the failure-report services. This file deliberately
// includes none of their headers: it declares what it calls, so that it
// builds before and after those headers exist.
#include <asm/failure.h>
#include <asm/special_insns.h>

namespace tarvo {

enum bug_trap_type : int;
[[noreturn]] void panic(const char* fmt, ...) __attribute__((weak));
void add_taint(unsigned int flag, bool lockdep_ok) __attribute__((weak));
bug_trap_type report_bug(unsigned long bug_addr, pt_regs* regs) __attribute__((weak));
void oops_begin_common() __attribute__((weak));
void oops_end_common() __attribute__((weak));
void dump_stack_print_info(const char* log_lvl) __attribute__((weak));
extern int panic_on_oops __attribute__((weak));
int _printk(const char* fmt, ...);
void synchronize_rcu() __attribute__((weak));

void x86_panic(const char* message)
{
	if (panic)
		panic("%s", message);
	// No panic code in this image: report and stop this CPU.
	_printk("\0010Kernel panic - not syncing: %s\n", message);
	halt_forever();
}

void x86_add_taint(unsigned int flag)
{
	if (add_taint)
		add_taint(flag, true);
}

bug_verdict x86_report_bug(unsigned long addr, pt_regs* regs)
{
	if (!report_bug)
		return bug_verdict::none;
	switch (static_cast<int>(report_bug(addr, regs))) {
	case 1:
		return bug_verdict::warning;
	case 2:
		return bug_verdict::bug;
	default:
		return bug_verdict::none;
	}
}

void x86_oops_begin()
{
	if (oops_begin_common)
		oops_begin_common();
}

void x86_oops_end()
{
	if (oops_end_common)
		oops_end_common();
}

void x86_dump_stack_print_info(const char* log_lvl)
{
	if (dump_stack_print_info)
		dump_stack_print_info(log_lvl);
}

bool x86_panic_on_oops() { return &panic_on_oops && panic_on_oops; }

bool x86_synchronize_rcu()
{
	if (!synchronize_rcu)
		return false;
	synchronize_rcu();
	return true;
}

} // namespace tarvo
