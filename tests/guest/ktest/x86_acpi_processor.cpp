// FFH idle-state probes and CPPC register access on the CPUs QEMU gives:
// each probe answers from the probed CPU's own CPUID leaf 5 and fills that
// CPU's table entry only when the state can be used; FFH registers are read
// and written on the CPU asked (TSC_AUX holds each CPU's number); CPUs that
// cannot be asked and a missing CPPC description are errors, and nothing is
// cached.
#include <asm/acpi_processor.h>
#include <asm/msr.h>
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace tarvo {

namespace {

constexpr u32 C3_HINT = 0x20;
constexpr u8 NATIVE_BEYOND_HALT = 2;

acpi_ffh_register ffh_reg(u64 address, u8 offset, u8 width)
{
	acpi_ffh_register reg{};
	reg.space_id = 0x7f;
	reg.bit_offset = offset;
	reg.bit_width = width;
	reg.access_width = 3;
	reg.address = address;
	return reg;
}

struct leaf5_on_cpu {
	cpuid_regs regs;
};

void read_leaf5(void* arg) { native_cpu_probe.cpuid(5, 0, &static_cast<leaf5_on_cpu*>(arg)->regs); }

unsigned int last_online_cpu()
{
	unsigned int cpu, last = 0;
	for_each_cpu(cpu, cpu_online_mask) last = cpu;
	return last;
}

// Probes the C3 state on `cpu` and checks the answer and the table entry
// against that CPU's leaf 5.
void probe_and_check(unsigned int cpu)
{
	leaf5_on_cpu l{};
	KEXPECT(smp_call_function_single(static_cast<int>(cpu), read_leaf5, &l, 1) == 0);
	bool usable = mwait_cstate_check(C3_HINT, l.regs).verdict == mwait_verdict::ok;

	acpi_processor_cx cx{};
	cx.type = 3;
	cx.address = C3_HINT;
	cx.index = 2;
	acpi_ffh_register reg = ffh_reg(0, NATIVE_BEYOND_HALT, 8);
	KEXPECT(acpi_processor_ffh_cstate_probe(cpu, &cx, &reg) == (usable ? 0 : -1));
	u32 hint = 0xdead, ext = 0xdead;
	KEXPECT(acpi_ffh_cstate_entry(cpu, 2, &hint, &ext));
	KEXPECT(hint == (usable ? C3_HINT : 0) && ext == (usable ? 1u : 0));
	KEXPECT(usable == !strcmp(cx.desc, "ACPI FFH MWAIT 0x20"));
	pr_info("ffh cstate: CPU%u leaf5 ecx %#x edx %#x: C3 hint %s\n", cpu, l.regs.ecx, l.regs.edx,
		usable ? "usable" : "refused");
}

struct bound_probe {
	unsigned int cpu;
	completion done;
};

int probe_from_bound_thread(void* arg)
{
	auto* b = static_cast<bound_probe*>(arg);
	KEXPECT(smp_processor_id() == b->cpu);
	probe_and_check(b->cpu);
	complete(&b->done);
	return 0;
}

} // namespace

KTEST(x86_ffh_cstate)
{
	unsigned int cpu;
	// From this thread the check runs through each CPU's worker.
	for_each_cpu(cpu, cpu_online_mask) probe_and_check(cpu);

	// From a thread bound to the CPU it runs in place.
	static bound_probe b;
	b.cpu = last_online_cpu();
	init_completion(&b.done);
	task_struct* t = kthread_create(probe_from_bound_thread, &b, "ffhprobe");
	KEXPECT(!IS_ERR_OR_NULL(t));
	if (!IS_ERR_OR_NULL(t)) {
		kthread_bind(t, b.cpu);
		// Held until the stop, which comes after the thread ended.
		get_task_struct(t);
		(void)wake_up_process(t);
		wait_for_completion(&b.done);
		kthread_stop_put(t);
	}

	// Only the native state beyond halt is probed; its entry is untouched.
	acpi_processor_cx cx{};
	cx.type = 2;
	cx.address = 0x10;
	cx.index = 1;
	acpi_ffh_register reg = ffh_reg(0, 1, 8);
	KEXPECT(acpi_processor_ffh_cstate_probe(0, &cx, &reg) == -1);
	// An index the table does not have is refused.
	reg.bit_offset = NATIVE_BEYOND_HALT;
	cx.index = ACPI_PROCESSOR_MAX_POWER;
	KEXPECT(acpi_processor_ffh_cstate_probe(0, &cx, &reg) == -1);
}

KTEST(x86_cppc_ffh)
{
	KEXPECT(cppc_ffh_supported());
	KEXPECT(boot_cpu_has(X86_FEATURE_RDTSCP));
	// TSC_AUX holds the number of the CPU it is read on.
	acpi_ffh_register number = ffh_reg(MSR_TSC_AUX, 0, 12);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		u64 v = ~0ULL;
		KEXPECT(cppc_read_ffh(cpu, &number, &v) == 0);
		KEXPECT(v == cpu);
	}

	// A write changes only its field, on the CPU asked.
	unsigned int last = last_online_cpu();
	acpi_ffh_register high = ffh_reg(MSR_TSC_AUX, 24, 8);
	KEXPECT(cppc_write_ffh(last, &high, 0x1ab) == 0);
	u64 v = 0;
	KEXPECT(cppc_read_ffh(last, &high, &v) == 0 && v == 0xab);
	KEXPECT(cppc_read_ffh(last, &number, &v) == 0 && v == last);
	KEXPECT(cppc_read_ffh(0, &high, &v) == 0 && v == 0);
	KEXPECT(cppc_write_ffh(last, &high, 0) == 0);
	acpi_ffh_register low = ffh_reg(MSR_TSC_AUX, 0, 32);
	KEXPECT(cppc_read_ffh(last, &low, &v) == 0 && v == last);

	// (QEMU's TCG reads unknown MSRs as 0 and ignores writes to them, so
	// a refused access cannot be shown here.)
	// CPUs that are not online cannot be asked.
	KEXPECT(cppc_read_ffh(nr_cpu_ids, &number, &v) == -ENXIO);

	// Without the CPPC MSRs or a CPPC description there is no highest
	// performance, and detection fails each time without caching.
	if (!boot_cpu_has(X86_FEATURE_CPPC)) {
		u32 highest;
		KEXPECT(amd_get_highest_perf(0, &highest) == -ENODEV);
		bool detected;
		KEXPECT(amd_detect_prefcore(&detected) == -ENODEV);
		KEXPECT(amd_detect_prefcore(&detected) == -ENODEV);
		u64 numerator;
		KEXPECT(amd_get_boost_ratio_numerator(0, &numerator) == -ENODEV);
	}
	pr_info("cppc ffh: %u CPUs, CPPC supported %d\n", num_online_cpus(), cppc_supported_by_cpu());
}

} // namespace tarvo
