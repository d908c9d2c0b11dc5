// Idle routines and stopping a CPU. The idle loop of the scheduler calls
// arch_cpu_idle; what it runs is chosen once at start-up. The MONITOR/MWAIT
// routine and its selection wait for the per-thread flags of the task code
// (the wake-up writes the flag word the routine monitors).
#include <asm/cpu_probe.h>
#include <asm/idle.h>
#include <asm/nmi.h>
#include <asm/paravirt.h>
#include <asm/special_insns.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

unsigned long boot_option_idle_override;
void (*x86_idle)();

static int idle_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		// The idle loop polls instead of calling the architecture once
		// the scheduler's idle loop exists.
	} else if (!strcmp(value, "halt")) {
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(value, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("idle", idle_param);

void idle_halt()
{
	pv_ops.irq.safe_halt();
	pv_ops.irq.irq_disable();
}

bool idle_routine_default_set()
{
	bool had = x86_idle != nullptr;
	x86_idle = idle_halt;
	return had;
}

void arch_cpu_idle()
{
	if (x86_idle)
		x86_idle();
}

// Checking the TSC adjust register comes with TSC synchronisation.
void idle_enter_prepare() { local_touch_nmi(); }

extern int cpu_buf_idle_clear;
static const u16 verw_selector = 0x18;

void cpu_stop_here()
{
	pv_ops.irq.irq_disable();
	// Marking the CPU offline, switching off its local APIC and clearing
	// its machine-check state belong to code that is not built yet.
	cpuid_regs r;
	native_cpu_probe.cpuid(0x80000000, 0, &r);
	if (r.eax >= 0x8000001f) {
		native_cpu_probe.cpuid(0x8000001f, 0, &r);
		// Memory encryption: no dirty line of this CPU may be written back
		// later under the wrong key.
		if (r.eax & 1)
			pv_ops.cpu.wbinvd();
	}
	for (;;) {
		if (__atomic_load_n(&cpu_buf_idle_clear, __ATOMIC_RELAXED) > 0)
			asm volatile("verw %0" : : "m"(verw_selector) : "cc");
		native_halt();
	}
}

} // namespace tarvo
