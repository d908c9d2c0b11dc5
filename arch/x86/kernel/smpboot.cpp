// Starting the secondary CPUs: the boot CPU's preparation and summary, the
// INIT/STARTUP kick of each CPU, and the CPU's first C code on its way from
// the trampoline to its idle loop.
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/irq_stats.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <asm/thread_state.h>
#include <asm/topology_reg.h>
#include <asm/traps.h>
#include <asm/tsc.h>
#include <tarvo/calibrate.h>
#include <tarvo/cmdline.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/start.h>

namespace tarvo {

u32 cpu_init_delay_us = CPU_INIT_DELAY_UNSET;

static int cpu_init_udelay_param(char* value)
{
	int v = 0;
	if (value)
		(void)get_option(&value, &v);
	cpu_init_delay_us = static_cast<u32>(v);
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay_param);

void smpboot_prepare_boot_cpu() { pv_spinlock_key_init(); }

// No secondary CPU will run: the IO-APIC stays off too.
void smpboot_disable_smp_support() { ioapic_disabled = true; }

static int nosmp_param(char*)
{
	setup_max_cpus = 0;
	smpboot_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp_param);

// "maxcpus=N": start at most N CPUs (0: none but the boot CPU).
static int maxcpus_param(char* value)
{
	int n = 0;
	if (!value || !get_option(&value, &n) || n < 0)
		return -EINVAL;
	setup_max_cpus = n;
	if (!n)
		smpboot_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus_param);

// "nr_cpus=N": at most N CPU numbers.
static int nr_cpus_param(char* value)
{
	int n = 0;
	if (!value || !get_option(&value, &n) || n < 1)
		return -EINVAL;
	if (static_cast<unsigned int>(n) < nr_cpu_ids)
		nr_cpu_ids = static_cast<unsigned int>(n);
	return 0;
}
early_param("nr_cpus", nr_cpus_param);

u32 init_delay_for(const x86_cpu_info* c)
{
	u32 family_model = (static_cast<u32>(c->family) << 8) | c->model;
	bool modern = (c->vendor == X86_VENDOR_INTEL && family_model > 0x600) ||
		      (c->vendor == X86_VENDOR_HYGON && c->family >= 0x18) ||
		      (c->vendor == X86_VENDOR_AMD && c->family >= 0xf);
	return modern ? 0 : 10000;
}

// The INIT delay unless the option chose one: none on processors that
// need no wait after INIT.
static void init_delay_choose()
{
	if (cpu_init_delay_us == CPU_INIT_DELAY_UNSET)
		cpu_init_delay_us = init_delay_for(&boot_cpu_data);
}

// --- What the start-up path reads ----------------------------------------------------

// Bits 0-23 the CPU being started; bit 31: each CPU finds its number by
// its APIC ID.
extern "C" u32 ap_boot_control;
u32 ap_boot_control;
extern "C" void (*ap_entry_point)();
void (*ap_entry_point)();
// Each CPU's first stack pointer: its idle task's, below the register frame.
static DEFINE_PER_CPU(unsigned long, ap_start_sp);

DECLARE_PER_CPU(task_struct*, current_task_slot);
DECLARE_PER_CPU(unsigned long, current_top_of_stack);

constexpr u32 AP_BOOT_BY_APIC_ID = 1u << 31;
constexpr u64 X2APIC_ENABLE = 1ULL << 10;
constexpr u32 AP_BOOT_CPU_MASK = 0xffffff;

static u32 this_apic_id()
{
	u64 base = native_read_msr(MSR_IA32_APICBASE);
	if (!(base & X2APIC_ENABLE) && x2apic_mode) {
		native_write_msr(MSR_IA32_APICBASE, base | X2APIC_ENABLE);
		base |= X2APIC_ENABLE;
	}
	if (base & X2APIC_ENABLE)
		return static_cast<u32>(native_read_msr(0x802));
	return *reinterpret_cast<volatile u32*>(lapic_mmio_base + APIC_ID) >> 24;
}

[[noreturn]] static void ap_park_forever()
{
	if (trampoline_lock)
		__atomic_store_n(trampoline_lock, 0, __ATOMIC_RELEASE);
	for (;;)
		asm volatile("cli; hlt");
}

// On the trampoline's stack and page table: this CPU's number, or it
// parks for good when its APIC ID is unknown.
extern "C" unsigned int ap_startup_cpu()
{
	u32 control = READ_ONCE(ap_boot_control);
	if (!(control & AP_BOOT_BY_APIC_ID))
		return control & AP_BOOT_CPU_MASK;
	u32 id = this_apic_id();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (x86_cpu_to_apicid[cpu] == id)
			return cpu;
	ap_park_forever();
}

extern "C" unsigned long ap_startup_stack(unsigned int cpu) { return per_cpu(ap_start_sp, cpu); }

constexpr u64 EFER_SCE = 1ULL << 0, EFER_NXE = 1ULL << 11;
constexpr unsigned int X86_FEATURE_NX_BIT = feature(1, 20);

// On the CPU's own stack and the kernel's page table: its descriptor
// table, per-CPU base, interrupt table and control registers, then the
// recorded start-up routine.
extern "C" [[noreturn]] void ap_startup_64(unsigned int cpu)
{
	if (trampoline_lock)
		__atomic_store_n(trampoline_lock, 0, __ATOMIC_RELEASE);
	load_direct_gdt(cpu);
	asm volatile("movl %0, %%ds; movl %0, %%ss; movl %0, %%es; movl %0, %%fs; movl %0, %%gs" : : "r"(0u));
	native_write_msr(MSR_GS_BASE, __per_cpu_offset[cpu]);
	idt_load_current();
	u64 efer = native_read_msr(MSR_EFER);
	u64 want = efer | EFER_SCE | (boot_cpu_has(X86_FEATURE_NX_BIT) ? EFER_NXE : 0);
	if (want != efer)
		native_write_msr(MSR_EFER, want);
	asm volatile("mov %0, %%cr0; push $0; popf" : : "r"(0x80050033UL) : "memory");
	ap_entry_point();
	ap_park_forever();
}

// --- The kick ---------------------------------------------------------------------------

// The APIC's error status, cleared (written first when the APIC has more
// than three LVT entries).
static u32 apic_error_status_clear()
{
	if (lapic_max_lvt() > 3)
		apic_write(APIC_ESR, 0);
	return apic_read(APIC_ESR);
}

static void apic_icr_send(u32 low, u32 apicid)
{
	apic_calls.write_icr(low, apicid);
}

constexpr u32 ICR_INIT_ASSERT = 0xc500, ICR_INIT_DEASSERT = 0x8500, ICR_STARTUP = 0x0600;

// The INIT, STARTUP, STARTUP sequence; 0 or the send | accept status.
static int wakeup_secondary_cpu_via_init(u32 apicid, unsigned long start_ip)
{
	(void)apic_error_status_clear();
	apic_icr_send(ICR_INIT_ASSERT, apicid);
	(void)apic_calls.icr_wait_idle_bounded();
	udelay(cpu_init_delay_us);
	apic_icr_send(ICR_INIT_DEASSERT, apicid);
	(void)apic_calls.icr_wait_idle_bounded();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	u32 send_status = 0, accept_status = 0;
	bool fast = cpu_init_delay_us == 0;
	for (int round = 0; round < 2; round++) {
		(void)apic_error_status_clear();
		apic_icr_send(ICR_STARTUP | static_cast<u32>(start_ip >> 12), apicid);
		udelay(fast ? 10 : 300);
		send_status = apic_calls.icr_wait_idle_bounded();
		udelay(fast ? 10 : 200);
		accept_status = apic_error_status_clear() & 0xef;
		if (send_status || accept_status)
			break;
	}
	if (send_status)
		pr_err("smpboot: APIC never delivered???\n");
	if (accept_status)
		pr_err("smpboot: APIC delivery error (%lx)\n", static_cast<unsigned long>(accept_status));
	return static_cast<int>(send_status | accept_status);
}

static unsigned int digits(unsigned int n)
{
	unsigned int d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

static bool announce_first = true;

static void announce_cpu(unsigned int cpu, u32 apicid)
{
	unsigned int width = digits(num_possible_cpus()) + 1;
	if (system_state >= SYSTEM_RUNNING) {
		pr_info("smpboot: Booting Node %d Processor %d APIC 0x%x\n", 0, cpu, apicid);
		return;
	}
	if (announce_first) {
		pr_info("smpboot: x86: Booting SMP configuration:\n");
		pr_info(".... node %*s#%d, CPUs:  ", static_cast<int>(digits(1) + 1 - digits(0)), " ", 0);
		pr_cont("%*s", static_cast<int>(width + 1), " ");
		announce_first = false;
	}
	pr_cont("%*s#%d", static_cast<int>(width - digits(cpu)), " ", cpu);
}

static int x86_kick_ap(unsigned int cpu, task_struct* idle)
{
	u32 apicid = apic->present_cpu_apicid ? apic->present_cpu_apicid(cpu) : default_cpu_present_to_apicid(cpu);
	if (apicid == BAD_APICID || apicid > apic->apic_id_limit) {
		pr_err("smpboot: CPU %u has invalid APIC ID %x. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	if (!topo_apic_present(apicid)) {
		pr_err("smpboot: CPU %u APIC ID %x is not present. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	if (!idle)
		return -ENOMEM;
	int err = irq_stack_map(cpu);
	if (err)
		return err;
	gdt_page_init(cpu);
	per_cpu(current_task_slot, cpu) = idle;
	per_cpu(current_top_of_stack, cpu) = reinterpret_cast<unsigned long>(idle->stack) + THREAD_STACK_SIZE;
	per_cpu(ap_start_sp, cpu) = reinterpret_cast<unsigned long>(task_pt_regs(idle));
	ap_entry_point = x86_ap_start;
	smp_alt_enable();
	if (cpu <= AP_BOOT_CPU_MASK)
		WRITE_ONCE(ap_boot_control, cpu);
	announce_cpu(cpu, apicid);
	(void)apic_error_status_clear();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	unsigned long start_ip = realmode_start_ip();
	// The driver's own wake-up when it has one (the call table binds a
	// stand-in otherwise).
	if (apic->wake_cpu_64)
		err = apic->wake_cpu_64(apicid, start_ip);
	else if (apic->wake_cpu)
		err = apic->wake_cpu(apicid, start_ip);
	else
		err = wakeup_secondary_cpu_via_init(apicid, start_ip);
	if (err)
		pr_err("smpboot: do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
	return err;
}

int arch_cpuhp_kick_ap(unsigned int cpu, task_struct* idle) { return x86_kick_ap(cpu, idle); }

// The warm-reset vector is not used: the STARTUP sequence needs nothing
// undone.
void arch_cpuhp_cleanup_kick_cpu(unsigned int) {}

void arch_cpuhp_bringup_poll(unsigned int cpu) { tsc_sync_source_poll(cpu); }

// --- On the new CPU ----------------------------------------------------------------------

static void cpu_info_store(unsigned int cpu)
{
	x86_cpu_info* c = per_cpu_ptr(&cpu_info, cpu);
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = static_cast<u16>(cpu);
	cpu_identify_secondary(c);
	topo_cpu_ids_set(c, x86_cpu_to_apicid[cpu]);
	c->initialized = true;
}

[[noreturn]] void x86_ap_start()
{
	unsigned int cpu = this_cpu_var(cpu_number);
	cr4_setup();
	cpu_exception_setup();
	cpuhp_ap_report_alive();
	cpu_state_setup();
	fpu_cpu_setup();

	lapic_ap_setup();
	mtrr_ap_copy_boot_state();
	pat_write_msr(); // every CPU maps the page-table cache modes alike
	cpu_info_store(cpu);
	cpu_sibling_maps_build(cpu);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	cpuhp_ap_starting(cpu);
	tsc_sync_target();
	this_cpu_addr(&cpu_info)->loops_per_jiffy = calibrate_delay_loop();

	// The CPU's vectors take device interrupts; then it is online under
	// the vector lock, so that interrupt set-up sees it either offline or
	// online.
	vector_cpu_online();
	vector_lock_take();
	cpu_online_mark(cpu, true);
	vector_lock_drop();

	// Its own clock-event timer, at the boot CPU's calibration.
	lapic_ap_timer_setup();
	local_irq_enable();
	__atomic_thread_fence(__ATOMIC_RELEASE);
	cpuhp_ap_idle_online();
	cpu_idle_entry(CPUHP_AP_ONLINE_IDLE);
}

// --- Before and after ---------------------------------------------------------------------

void smpboot_cpus_done()
{
	unsigned long bogosum = 0;
	unsigned int cpu;
	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, cpu_online_mask))
			bogosum += per_cpu(cpu_info, cpu).loops_per_jiffy;
	pr_info("smpboot: Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
}

// Only the boot CPU runs: it stands alone in its masks.
static void smpboot_disable_smp()
{
	pr_info("smpboot: SMP disabled\n");
	smpboot_disable_smp_support();
	topo_reset_to_boot_cpu();
	cpu_sibling_maps_build(0);
}

// Whether the interrupt delivery mode lets other CPUs run.
static bool smp_possible_in_irq_mode()
{
	switch (lapic_irq_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		return false;
	default:
		return true;
	}
}

void smp_bringup_secondary_cpus()
{
	x86_cpu_info* boot = this_cpu_addr(&cpu_info);
	// Calibrated after the record was filled.
	boot->loops_per_jiffy = loops_per_jiffy;
	topo_cpu_ids_set(boot, x86_cpu_to_apicid[smp_processor_id()]);
	init_delay_choose();
	tsc_boot_adjust_check();
	if (!smp_possible_in_irq_mode()) {
		smpboot_disable_smp();
		smpboot_cpus_done();
		return;
	}
	cpu_sibling_maps_build(0);
	pr_info("smp: Bringing up secondary CPUs ...\n");
	// At least the boot CPU, which runs already.
	bringup_nonboot_cpus(setup_max_cpus > 0 ? static_cast<unsigned int>(setup_max_cpus) : 1);
	unsigned int cpus = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", 1, "", cpus, cpus > 1 ? "s" : "");
	smpboot_cpus_done();
}

} // namespace tarvo
