// Waiting for an interrupt when a CPU has nothing to run, and stopping a
// CPU for good.
#pragma once

#include <tarvo/types.h>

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

// What the selection reads about the machine.
struct idle_facts {
	unsigned long override;
	bool installed;              // a routine is in x86_idle already
	unsigned int threads_per_core;
	bool mwait;                  // MONITOR/MWAIT present
	bool monitor_bug;
	bool c1e_bug;                // AMD C1E: the local timer stops in C1E
	u32 leaf5_ecx, leaf5_edx;    // CPUID 5 (MWAIT extensions, C-states)
	bool tdx_guest;
};

enum class idle_choice {
	poll,     // the idle loop polls; no routine
	keep,     // a routine was installed before
	mwait,
	tdx_halt,
	halt,
};

idle_choice idle_routine_choose(const idle_facts& f);
// The facts of the boot CPU as start-up sees them.
idle_facts idle_facts_read();
// Chooses and installs the idle routine, once, after identification.
void idle_routine_select();
// Start-up detection of the AMD C1E erratum (before the idle choice).
void amd_c1e_init();

// Thread-flag bits the MWAIT routine uses: a remote wake-up writes the
// monitored word instead of sending an interrupt while the poll bit is set.
constexpr unsigned int TIF_NEED_RESCHED = 3;
constexpr unsigned int TIF_POLLING_NRFLAG = 21;

void idle_halt();
void idle_mwait();
bool idle_routine_default_set();
void arch_cpu_idle();
void idle_enter_prepare();
[[noreturn]] void cpu_stop_here();

} // namespace tarvo
