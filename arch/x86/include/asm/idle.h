// Waiting for an interrupt when a CPU has nothing to run, and stopping a
// CPU for good.
#pragma once

namespace tarvo {

enum idle_override : unsigned long {
	IDLE_NO_OVERRIDE = 0,
	IDLE_HALT = 1,
	IDLE_NOMWAIT = 2,
	IDLE_POLL = 3,
};

extern unsigned long boot_option_idle_override;
// The chosen idle routine (a static call in the design): entered and left
// with interrupts disabled.
extern void (*x86_idle)();

void idle_halt();
bool idle_routine_default_set();
void arch_cpu_idle();
void idle_enter_prepare();
[[noreturn]] void cpu_stop_here();

} // namespace tarvo
