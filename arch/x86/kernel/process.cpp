// Idle routines and stopping a CPU. The idle loop of the scheduler calls
// arch_cpu_idle; what it runs is chosen once at start-up: MONITOR/MWAIT on
// the idle thread's flag word where the processor's C1 waits that way,
// else HLT.
#include <asm/cpu_probe.h>
#include <asm/idle.h>
#include <asm/nmi.h>
#include <asm/paravirt.h>
#include <asm/smp.h>
#include <asm/topology_reg.h>
#include <asm/special_insns.h>
#include <asm/tsc.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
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
		idle_force_poll_ctrl(true);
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

static bool flag_test(const unsigned long* word, unsigned int bit)
{
	return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> bit) & 1;
}

void idle_mwait()
{
	// The idle task's flag word: a waker writes it instead of interrupting.
	unsigned long* flags = &get_current()->thread_flags;
	if (flag_test(flags, TIF_NEED_RESCHED))
		return;
	cpu_buffers_clear_idle();
	__atomic_fetch_or(flags, 1UL << TIF_POLLING_NRFLAG, __ATOMIC_SEQ_CST);
	if (!flag_test(flags, TIF_NEED_RESCHED)) {
		if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR))
			asm volatile("clflush %0" : "+m"(*flags));
		asm volatile("monitor" : : "a"(flags), "c"(0), "d"(0) : "memory");
		// STI's shadow makes STI; MWAIT atomic: an interrupt arriving
		// between them ends the wait instead of being taken before it.
		if (!flag_test(flags, TIF_NEED_RESCHED))
			asm volatile("sti; mwait" : : "a"(0), "c"(0) : "memory");
	}
	pv_ops.irq.irq_disable();
	__atomic_fetch_and(flags, ~(1UL << TIF_POLLING_NRFLAG), __ATOMIC_SEQ_CST);
}

// Threads per core as the firmware's topology describes them.
static unsigned int threads_per_core() { return __max_threads_per_core ? __max_threads_per_core : 1; }

idle_facts idle_facts_read()
{
	idle_facts f{};
	f.override = boot_option_idle_override;
	f.installed = x86_idle != nullptr;
	f.threads_per_core = threads_per_core();
	f.mwait = boot_cpu_has(X86_FEATURE_MONITOR);
	f.monitor_bug = boot_cpu_has_bug(X86_BUG_MONITOR);
	f.c1e_bug = boot_cpu_has_bug(X86_BUG_AMD_APIC_C1E);
	f.tdx_guest = boot_cpu_has(X86_FEATURE_TDX_GUEST);
	if (f.mwait) {
		cpuid_regs r;
		native_cpu_probe.cpuid(5, 0, &r);
		f.leaf5_ecx = r.ecx;
		f.leaf5_edx = r.edx;
	}
	return f;
}

void idle_routine_select()
{
	idle_facts f = idle_facts_read();
	static bool poll_warned;
	switch (idle_routine_choose(f)) {
	case idle_choice::poll:
		if (f.threads_per_core > 1 && !poll_warned) {
			poll_warned = true;
			pr_warn("process: WARNING: polling idle and HT enabled, performance may degrade\n");
		}
		return;
	case idle_choice::keep:
		return;
	case idle_choice::mwait:
		pr_info("process: using mwait in idle threads\n");
		x86_idle = idle_mwait;
		return;
	case idle_choice::tdx_halt:
		// The TDX module call that halts comes with the TDX guest code;
		// until then a TDX guest halts like any other.
	case idle_choice::halt:
		x86_idle = idle_halt;
		return;
	}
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

void idle_enter_prepare()
{
	tsc_adjust_verify(false);
	local_touch_nmi();
}

void cpu_stop_here()
{
	pv_ops.irq.irq_disable();
	cpumask_clear_cpu(raw_smp_processor_id(), &__cpu_online_mask);
	// Switching off the local APIC and clearing the machine-check state
	// belong to code that is not built yet.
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
		cpu_buffers_clear_idle();
		native_halt();
	}
}

} // namespace tarvo
