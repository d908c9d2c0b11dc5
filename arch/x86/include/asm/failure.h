// What the trap and oops code needs of the failure-report services (panic,
// taint, the bug table, the oops bracket). Those services are written
// elsewhere; failure_hooks.cpp reaches them through weak references so that
// the image links without them, and says what happens when one is absent.
#pragma once

#include <asm/ptrace.h>
#include <tarvo/panic.h>

namespace tarvo {

// What the bug table says of a trapping UD2.
enum class bug_verdict { none, warning, bug };

[[noreturn]] void x86_panic(const char* message);
void x86_add_taint(unsigned int flag);
bug_verdict x86_report_bug(unsigned long addr, pt_regs* regs);
void x86_oops_begin();
void x86_oops_end();
void x86_dump_stack_print_info(const char* log_lvl);
bool x86_panic_on_oops();
// Waits for a grace period; false when there is no RCU in this image.
bool x86_synchronize_rcu();

} // namespace tarvo
