// Taking a CPU out of service: on the CPU itself it leaves its sibling
// maps and the online set, hands its interrupts to the CPUs that stay and
// switches its local APIC off; then, from its idle loop, it reports dead
// and parks in MWAIT or HLT until it is started again.
#include <asm/apic.h>
#include <asm/cpu_setup.h>
#include <asm/cpu_offline.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>
#include <tarvo/start.h>

namespace tarvo {

// Written by the parked CPU (status) and by a CPU that wants it out of
// MWAIT (control); one cache line each CPU, the monitored one.
struct alignas(64) park_record {
	u32 control;
	u32 status;
};
static park_record park_records[NR_CPUS];

constexpr u32 PARKED_IN_MWAIT = 0xdeadbeef;

// --- Out of service ----------------------------------------------------------------------

int arch_cpu_disable()
{
	if (int err = vector_cpu_can_go_down())
		return err;
	unsigned int cpu = smp_processor_id();
	cpu_sibling_maps_remove(cpu);
	// Interrupt set-up sees the CPU either online with its vectors or
	// offline without them.
	vector_lock_take();
	cpu_online_mark(cpu, false);
	vector_lock_drop();
	irq_vectors_fixup_offline();
	vector_cpu_offline();
	// The local timer and every other local source fall silent.
	lapic_disable();
	return 0;
}

// CPU 0, the boot CPU, stays: the firmware's and the power code's
// start-up state lives on it.
bool cpu_hotpluggable_rule(unsigned int cpu) { return cpu != 0; }

// --- The park ---------------------------------------------------------------------------

// The deepest C-state hint CPUID leaf 5 offers, or 0.
static u32 mwait_deepest_hint(u32 ecx, u32 edx)
{
	if (!(ecx & 1))
		return 0;
	u32 hint = 0;
	edx >>= 4; // C0 has no sub-states worth parking in
	for (u32 cstate = 0; cstate < 7 && edx; cstate++, edx >>= 4) {
		u32 substates = edx & 0xf;
		if (substates)
			hint = ((cstate) << 4) | (substates - 1);
	}
	return hint;
}

static bool mwait_park_possible()
{
	const x86_cpu_info* c = this_cpu_addr(&cpu_info);
	if (boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON)
		return false;
	return cpu_has(c, X86_FEATURE_MONITOR) && cpu_has(c, X86_FEATURE_CLFLUSH) && c->cpuid_level >= 5;
}

[[noreturn]] static void mwait_park(park_record* rec)
{
	idle_facts f = idle_facts_read();
	u32 hint = mwait_deepest_hint(f.leaf5_ecx, f.leaf5_edx);
	WRITE_ONCE(rec->control, PARKED_IN_MWAIT);
	WRITE_ONCE(rec->status, PARKED_IN_MWAIT);
	pv_ops.cpu.wbinvd();
	for (;;) {
		// A stale line could end the MONITOR at once.
		asm volatile("mfence; clflush %0; mfence" : "+m"(rec->control));
		asm volatile("monitor" : : "a"(&rec->control), "c"(0), "d"(0) : "memory");
		asm volatile("mfence");
		asm volatile("mwait" : : "a"(hint), "c"(0) : "memory");
	}
}

[[noreturn]] static void hlt_park()
{
	if (boot_cpu_data.family >= 4)
		pv_ops.cpu.wbinvd();
	for (;;) {
		cpu_buffers_clear_idle();
		native_halt();
	}
}

void arch_cpu_idle_dead()
{
	unsigned int cpu = smp_processor_id();
	park_records[cpu] = park_record{};
	// Its last word: the controlling CPU may clean up after it from here on.
	cpuhp_ap_report_gone();
	local_irq_disable();
	if (mwait_park_possible())
		mwait_park(&park_records[cpu]);
	hlt_park();
}

void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
	if (system_state == SYSTEM_RUNNING)
		pr_info("smpboot: CPU %u is now offline\n", cpu);
}

} // namespace tarvo
