// Functional-fixed-hardware idle states: the ACPI processor driver asks
// whether a state described as "MWAIT with this hint" can be used on a CPU,
// and the idle path enters it with the hint the probe kept for that CPU.
//
// Each CPU's table (one hint and extension word per ACPI state index) is
// written only by probes of that CPU's states and read by that CPU's idle
// entry; a probe runs before the driver offers the state.
#include <asm/acpi_processor.h>
#include <asm/cpu_setup.h>
#include <asm/idle.h>
#include <asm/paravirt.h>
#include <asm/preempt.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>

namespace tarvo {

namespace {

// The register descriptor's bit offset for a native state beyond halt.
constexpr u8 NATIVE_CSTATE_BEYOND_HALT = 2;
// Intel: access-size bit 1 set means bus-master status must be checked.
constexpr u8 FFH_ACCESS_BM_STS = 1u << 1;
constexpr unsigned int MWAIT_TYPES = 16;

struct ffh_cstate_table {
	struct {
		u32 eax; // MWAIT hint
		u32 ecx; // MWAIT extension word
	} states[ACPI_PROCESSOR_MAX_POWER];
};

ffh_cstate_table __percpu* ffh_cstate_tables;
u16 mwait_types_seen[MWAIT_TYPES]; // atomic exchanges

// Runs on the probed CPU: CPUID leaf 5 describes that CPU.
int ffh_cstate_check_here(void* arg)
{
	auto* cx = static_cast<acpi_processor_cx*>(arg);
	cpuid_regs leaf5;
	native_cpu_probe.cpuid(5, 0, &leaf5);
	mwait_cstate_check_result r = mwait_cstate_check(cx->address, leaf5);
	switch (r.verdict) {
	case mwait_verdict::no_substates:
		pr_warn("[Firmware Bug]: ACPI MWAIT C-state 0x%x not supported by HW (0x%x)\n", cx->address,
			r.edx_shifted);
		return -1;
	case mwait_verdict::no_extensions:
		return -1;
	case mwait_verdict::ok:
		break;
	}
	if (!__atomic_exchange_n(&mwait_types_seen[r.type], 1, __ATOMIC_RELAXED))
		pr_debug("Monitor-Mwait will be used to enter C-%d state\n", cx->type);
	snprintf(cx->desc, ACPI_CX_DESC_LEN, "ACPI FFH MWAIT 0x%x", cx->address);
	return 0;
}

bool bound_here(unsigned int cpu)
{
	const task_struct* t = get_current();
	return t->allowed_cpu_count == 1 && raw_smp_processor_id() == cpu;
}

bool flag_set(const unsigned long* word, unsigned int bit)
{
	return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> bit) & 1;
}

} // namespace

void acpi_processor_power_init_bm_check(acpi_processor_flags* flags, unsigned int cpu)
{
	acpi_bm_flags_apply(flags, per_cpu(cpu_info, cpu), num_online_cpus());
}

int acpi_processor_ffh_cstate_probe(unsigned int cpu, acpi_processor_cx* cx, const acpi_ffh_register* reg)
{
	const x86_cpu_info* c = &per_cpu(cpu_info, cpu);
	if (!ffh_cstate_tables || c->cpuid_level < 5)
		return -1;
	if (reg->bit_offset != NATIVE_CSTATE_BEYOND_HALT)
		return -1;
	// The index comes from the driver's table; one past it has no entry.
	if (cx->index >= ACPI_PROCESSOR_MAX_POWER)
		return -1;
	auto& entry = per_cpu_ptr(ffh_cstate_tables, cpu)->states[cx->index];
	entry.eax = 0;
	entry.ecx = 0;

	int ret = bound_here(cpu) ? ffh_cstate_check_here(cx) : smp_call_on_cpu(cpu, ffh_cstate_check_here, cx, false);
	if (ret == 0) {
		entry.eax = cx->address;
		entry.ecx = MWAIT_ECX_INTERRUPT_BREAK;
	}
	if (c->vendor == X86_VENDOR_INTEL && !(reg->access_width & FFH_ACCESS_BM_STS))
		cx->bm_sts_skip = 1;
	return ret ? -1 : 0;
}

bool acpi_ffh_cstate_entry(unsigned int cpu, unsigned int index, u32* hint, u32* ext)
{
	if (!ffh_cstate_tables || cpu >= nr_cpu_ids || index >= ACPI_PROCESSOR_MAX_POWER)
		return false;
	const auto& entry = per_cpu_ptr(ffh_cstate_tables, cpu)->states[index];
	*hint = entry.eax;
	*ext = entry.ecx;
	return true;
}

void acpi_processor_ffh_cstate_enter(const acpi_processor_cx* cx)
{
	const auto& entry = this_cpu_ptr(ffh_cstate_tables)->states[cx->index];
	// As the MWAIT idle routine: a waker writes the monitored flag word
	// instead of interrupting while the poll bit is set.
	unsigned long* flags = &get_current()->thread_flags;
	if (flag_set(flags, TIF_NEED_RESCHED))
		return;
	cpu_buffers_clear_idle();
	bool polling = !boot_cpu_has_bug(X86_BUG_MONITOR);
	if (polling)
		__atomic_fetch_or(flags, 1UL << TIF_POLLING_NRFLAG, __ATOMIC_SEQ_CST);
	if (!flag_set(flags, TIF_NEED_RESCHED)) {
		if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR))
			asm volatile("clflush %0" : "+m"(*flags));
		asm volatile("monitor" : : "a"(flags), "c"(0), "d"(0) : "memory");
		if (!flag_set(flags, TIF_NEED_RESCHED)) {
			// With the interrupt break an interrupt ends the wait
			// while masked; it is taken when the caller enables them.
			if (entry.ecx & MWAIT_ECX_INTERRUPT_BREAK) {
				asm volatile("mwait" : : "a"(entry.eax), "c"(entry.ecx) : "memory");
			} else {
				asm volatile("sti; mwait" : : "a"(entry.eax), "c"(entry.ecx) : "memory");
				pv_ops.irq.irq_disable();
			}
		}
	}
	if (polling)
		__atomic_fetch_and(flags, ~(1UL << TIF_POLLING_NRFLAG), __ATOMIC_SEQ_CST);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// A wake-up that only wrote the flag has not set the preemption hint.
	if (flag_set(flags, TIF_NEED_RESCHED))
		set_preempt_need_resched();
}

// Only the vendors whose firmware describes FFH idle states get tables.
int __init acpi_ffh_cstate_table_alloc()
{
	u8 vendor = boot_cpu_data.vendor;
	if (vendor != X86_VENDOR_INTEL && vendor != X86_VENDOR_AMD && vendor != X86_VENDOR_HYGON)
		return -1;
	ffh_cstate_tables = alloc_percpu(ffh_cstate_table);
	return ffh_cstate_tables ? 0 : -ENOMEM;
}
early_initcall(acpi_ffh_cstate_table_alloc);

} // namespace tarvo
