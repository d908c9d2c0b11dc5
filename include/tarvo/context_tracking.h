// Context tracking: each CPU records whether it runs the kernel, user
// code, a guest or the idle loop, and whether RCU watches it. Entering idle
// (or, with full tracking, user mode) is an extended quiescent state for
// RCU; every way into the kernel ends it. RCU on other CPUs reads the state
// word to see quiescent states it need not ask for.
#pragma once

namespace tarvo {

// Contexts, in bits 0-1 of the state word; bit 2 is set while RCU watches,
// and every change of the watching bit adds 4, so the bits above count
// transitions.
enum ct_context : int {
	CT_STATE_KERNEL = 0,
	CT_STATE_IDLE = 1,
	CT_STATE_USER = 2,
	CT_STATE_GUEST = 3,
};
constexpr int CT_STATE_MASK = 3;
constexpr int CT_RCU_WATCHING = 4;
constexpr long CT_NESTING_IRQ_NONIDLE = 1L << 62;

struct context_tracking {
	bool active;    // full tracking on this CPU
	int recursion;  // guards the user enter / exit operations
	int state;      // atomic: context, watching bit, transition count
	long nesting;   // process-level kernel entries; 0 while idle or in user mode
	long nmi_nesting; // interrupt / NMI nesting; CT_NESTING_IRQ_NONIDLE at process level
};

// Full tracking switched on for some CPU (a count; on while positive).
extern int context_tracking_key;

void ct_user_enter(int context);
void ct_user_exit(int context);
void __ct_user_enter(int context);
void __ct_user_exit(int context);
void ct_user_enter_if_on();
void ct_user_exit_if_on();

void ct_idle_enter();
void ct_idle_exit();

// Interrupt and NMI entry and exit, interrupts already off; and the forms
// that disable interrupts around the call.
void ct_interrupt_enter();
void ct_interrupt_exit();
void ct_interrupt_enter_irqsave();
void ct_interrupt_exit_irqsave();

// The running interrupt interrupted the idle loop at the first level.
bool ct_interrupted_idle();
void ct_cpu_track_enable(unsigned int cpu);

// The CPU's record (for diagnostics and RCU's start-up of a CPU).
context_tracking* ct_cpu(unsigned int cpu);

} // namespace tarvo
