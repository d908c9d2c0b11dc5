// The APIC drivers ("physical flat" for the memory-mapped APIC, physical
// and cluster x2APIC, and "noop" when there is no usable APIC), the probe
// over them, their installation, and the call table the hot paths use.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

// --- No-op driver ----------------------------------------------------------------

static void noop_void() {}
static void noop_send_one(unsigned int, unsigned int) {}
static void noop_send_mask(const cpumask*, unsigned int) {}
static void noop_send_vector(unsigned int) {}
static u64 noop_read_icr() { return 0; }
static void noop_write_icr(u32, u32) {}
static int noop_wake(u32, unsigned long) { return -1; }
static u32 noop_id_from_reg(u32) { return 0; }
static u32 noop_wait_bounded() { return 0; }
static u32 noop_dest(unsigned int cpu) { return 1u << cpu; }

static u32 noop_read(u32)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled);
	return 0;
}

static void noop_write(u32, u32) { WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled); }

const apic_driver apic_noop = {
	.eoi = noop_void,
	.raw_eoi = noop_void,
	.write = noop_write,
	.read = noop_read,
	.icr_wait_idle = noop_void,
	.icr_wait_idle_bounded = noop_wait_bounded,
	.send_IPI_one = noop_send_one,
	.send_IPI_mask = noop_send_mask,
	.send_IPI_mask_others = noop_send_mask,
	.send_IPI_others = noop_send_vector,
	.send_IPI_everyone = noop_send_vector,
	.send_IPI_self = noop_send_vector,
	.flags = APIC_FLAG_LOGICAL,
	.dest_apicid_of = noop_dest,
	.read_icr = noop_read_icr,
	.write_icr = noop_write_icr,
	.apic_id_limit = 0xfe,
	.probe = nullptr,
	.madt_oem_check = nullptr,
	.init_logical_dest = nullptr,
	.present_cpu_apicid = default_cpu_present_to_apicid,
	.apic_id_from_reg = noop_id_from_reg,
	.wake_cpu = noop_wake,
	.wake_cpu_64 = nullptr,
	.name = "noop",
};

// --- Physical flat (memory-mapped xAPIC) ---------------------------------------------

static int flat_probe() { return 1; }
static int flat_madt_check(const char*, const char*) { return 1; }
static u32 flat_id_from_reg(u32 reg) { return (reg >> 24) & 0xff; }
static u32 phys_dest(unsigned int cpu) { return x86_cpu_to_apicid[cpu]; }

const apic_driver apic_flat = {
	.eoi = native_apic_mem_eoi,
	.raw_eoi = native_apic_mem_eoi,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.icr_wait_idle = xapic_wait_icr_idle,
	.icr_wait_idle_bounded = xapic_wait_icr_idle_bounded,
	.send_IPI_one = xapic_send_one_phys,
	.send_IPI_mask = xapic_send_mask_phys,
	.send_IPI_mask_others = xapic_send_mask_others_phys,
	.send_IPI_others = xapic_send_shorthand_others,
	.send_IPI_everyone = xapic_send_shorthand_all,
	.send_IPI_self = xapic_send_shorthand_self,
	.flags = APIC_FLAG_NMI_TO_OFFLINE,
	.dest_apicid_of = phys_dest,
	.read_icr = xapic_read_icr,
	.write_icr = xapic_write_icr,
	.apic_id_limit = 0xfe,
	.probe = flat_probe,
	.madt_oem_check = flat_madt_check,
	.init_logical_dest = nullptr,
	.present_cpu_apicid = default_cpu_present_to_apicid,
	.apic_id_from_reg = flat_id_from_reg,
	.wake_cpu = nullptr,
	.wake_cpu_64 = nullptr,
	.name = "physical flat",
};

// --- x2APIC (register access through MSRs) -----------------------------------------------

static u32 x2apic_read(u32 reg)
{
	// The destination format does not exist in x2APIC mode.
	if (reg == APIC_DFR)
		return 0xffffffff;
	return static_cast<u32>(native_read_msr(APIC_BASE_MSR + (reg >> 4)));
}

static void x2apic_write(u32 reg, u32 value)
{
	if (reg == APIC_LDR || reg == APIC_DFR || reg == APIC_ID || reg == APIC_LVR)
		return;
	native_write_msr(APIC_BASE_MSR + (reg >> 4), value);
}

static void x2apic_eoi() { native_write_msr(APIC_BASE_MSR + (APIC_EOI >> 4), 0); }

// Earlier stores must be visible before an MSR write sends the IPI.
static void x2apic_fence() { asm volatile("mfence; lfence" ::: "memory"); }

static void x2apic_send(u32 dest, unsigned int vector, u32 mode)
{
	native_write_msr(APIC_BASE_MSR + (APIC_ICR >> 4), (static_cast<u64>(dest) << 32) | apic_icr_low(vector, mode));
}

static void x2apic_phys_send_one(unsigned int cpu, unsigned int vector)
{
	x2apic_fence();
	x2apic_send(x86_cpu_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
}

static void x2apic_phys_send_mask_common(const cpumask* mask, unsigned int vector, bool skip_self)
{
	x2apic_fence();
	unsigned long flags;
	local_irq_save(flags);
	unsigned int self = smp_processor_id(), cpu;
	for_each_cpu(cpu, mask) {
		if (skip_self && cpu == self)
			continue;
		x2apic_send(x86_cpu_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void x2apic_phys_send_mask(const cpumask* m, unsigned int v) { x2apic_phys_send_mask_common(m, v, false); }
static void x2apic_phys_send_mask_others(const cpumask* m, unsigned int v) { x2apic_phys_send_mask_common(m, v, true); }

static void x2apic_send_others(unsigned int vector)
{
	x2apic_fence();
	x2apic_send(0, vector, APIC_DEST_ALLBUT);
}

static void x2apic_send_all(unsigned int vector)
{
	x2apic_fence();
	x2apic_send(0, vector, APIC_DEST_ALLINC);
}

static void x2apic_send_self(unsigned int vector) { native_write_msr(APIC_BASE_MSR + (APIC_SELF_IPI >> 4), vector); }
static u64 x2apic_read_icr() { return native_read_msr(APIC_BASE_MSR + (APIC_ICR >> 4)); }
static void x2apic_write_icr(u32 low, u32 id)
{
	native_write_msr(APIC_BASE_MSR + (APIC_ICR >> 4), (static_cast<u64>(id) << 32) | low);
}
static void x2apic_no_wait() {}
static u32 x2apic_no_wait_bounded() { return 0; }
static u32 x2apic_id_from_reg(u32 reg) { return reg; }

bool x2apic_phys_requested;

static bool x2apic_phys_demanded()
{
	if (x2apic_phys_requested)
		return true;
	if (acpi_fadt_revision >= 3 && (acpi_fadt_flags & ACPI_FADT_APIC_PHYSICAL)) {
		pr_debug("System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_phys_madt_check(const char*, const char*)
{
	u64 base;
	if (!boot_cpu_has(X86_FEATURE_X2APIC) || rdmsr_safe(MSR_IA32_APICBASE, &base) ||
	    !(base & MSR_IA32_APICBASE_EXTD))
		return 0;
	return x2apic_phys_demanded();
}

static int x2apic_phys_probe() { return x2apic_mode && x2apic_phys_demanded(); }

static constexpr apic_driver x2apic_phys_template = {
	.eoi = x2apic_eoi,
	.raw_eoi = x2apic_eoi,
	.write = x2apic_write,
	.read = x2apic_read,
	.icr_wait_idle = x2apic_no_wait,
	.icr_wait_idle_bounded = x2apic_no_wait_bounded,
	.send_IPI_one = x2apic_phys_send_one,
	.send_IPI_mask = x2apic_phys_send_mask,
	.send_IPI_mask_others = x2apic_phys_send_mask_others,
	.send_IPI_others = x2apic_send_others,
	.send_IPI_everyone = x2apic_send_all,
	.send_IPI_self = x2apic_send_self,
	.flags = APIC_FLAG_X2APIC_LIMIT | APIC_FLAG_NMI_TO_OFFLINE,
	.dest_apicid_of = phys_dest,
	.read_icr = x2apic_read_icr,
	.write_icr = x2apic_write_icr,
	.apic_id_limit = 0xffffffff,
	.probe = x2apic_phys_probe,
	.madt_oem_check = x2apic_phys_madt_check,
	.init_logical_dest = nullptr,
	.present_cpu_apicid = default_cpu_present_to_apicid,
	.apic_id_from_reg = x2apic_id_from_reg,
	.wake_cpu = nullptr,
	.wake_cpu_64 = nullptr,
	.name = "physical x2apic",
};

static void x2apic_cluster_send_mask_common(const cpumask* mask, unsigned int vector, bool skip_self)
{
	x2apic_fence();
	unsigned long flags;
	local_irq_save(flags);
	// In batches, so that the stack holds no array of NR_CPUS entries: a
	// cluster split over two batches gets two messages, which is harmless.
	constexpr unsigned int BATCH = 32;
	u32 ids[BATCH];
	x2apic_cluster_msg msgs[BATCH];
	unsigned int n = 0, self = smp_processor_id(), cpu;
	auto flush = [&] {
		unsigned int count = x2apic_cluster_pack(ids, n, msgs);
		for (unsigned int i = 0; i < count; i++)
			x2apic_send(msgs[i].dest, vector, APIC_DEST_LOGICAL);
		n = 0;
	};
	for_each_cpu(cpu, mask) {
		if (skip_self && cpu == self)
			continue;
		ids[n++] = x86_cpu_to_apicid[cpu];
		if (n == BATCH)
			flush();
	}
	if (n)
		flush();
	local_irq_restore(flags);
}

static void x2apic_cluster_send_one(unsigned int cpu, unsigned int vector)
{
	x2apic_fence();
	x2apic_send(x2apic_cluster_logical_id(x86_cpu_to_apicid[cpu]), vector, APIC_DEST_LOGICAL);
}
static void x2apic_cluster_send_mask(const cpumask* m, unsigned int v) { x2apic_cluster_send_mask_common(m, v, false); }
static void x2apic_cluster_send_mask_others(const cpumask* m, unsigned int v)
{
	x2apic_cluster_send_mask_common(m, v, true);
}
static u32 cluster_dest(unsigned int cpu) { return x2apic_cluster_logical_id(x86_cpu_to_apicid[cpu]); }
static int x2apic_cluster_probe() { return x2apic_mode; }
static int x2apic_cluster_madt_check(const char*, const char*) { return x2apic_enabled_in_hw(); }

// The cluster driver is the physical one with logical destinations.
static constexpr apic_driver x2apic_cluster_of(apic_driver d)
{
	d.send_IPI_one = x2apic_cluster_send_one;
	d.send_IPI_mask = x2apic_cluster_send_mask;
	d.send_IPI_mask_others = x2apic_cluster_send_mask_others;
	d.flags = APIC_FLAG_LOGICAL | APIC_FLAG_X2APIC_LIMIT | APIC_FLAG_NMI_TO_OFFLINE;
	d.dest_apicid_of = cluster_dest;
	d.probe = x2apic_cluster_probe;
	d.madt_oem_check = x2apic_cluster_madt_check;
	d.name = "cluster x2apic";
	return d;
}

constinit const apic_driver apic_x2apic_phys = x2apic_phys_template;
constinit const apic_driver apic_x2apic_cluster = x2apic_cluster_of(x2apic_phys_template);

// --- Installation --------------------------------------------------------------------

static const apic_driver* const apic_driver_table[] = { &apic_x2apic_phys, &apic_x2apic_cluster, &apic_flat };

// The boot-time default; its register access works once the page is mapped.
const apic_driver* apic = &apic_flat;
static apic_driver installed;
static u32 x2apic_max_apicid = 0xffffffff;

static void calls_do_nothing() {}
static u32 calls_read_nothing(u32) { return 0; }
static void calls_write_nothing(u32, u32) {}

apic_call_table apic_calls = {
	.eoi = calls_do_nothing,
	.raw_eoi = calls_do_nothing,
	.write = calls_write_nothing,
	.read = calls_read_nothing,
	.icr_wait_idle = calls_do_nothing,
	.icr_wait_idle_bounded = noop_wait_bounded,
	.send_IPI_one = noop_send_one,
	.send_IPI_mask = noop_send_mask,
	.send_IPI_mask_others = noop_send_mask,
	.send_IPI_others = noop_send_vector,
	.send_IPI_everyone = noop_send_vector,
	.send_IPI_self = noop_send_vector,
	.read_icr = noop_read_icr,
	.write_icr = noop_write_icr,
	.wake_cpu = noop_wake,
	.wake_cpu_64 = noop_wake,
};

static void apic_bind_calls()
{
	apic_calls.eoi = apic->eoi;
	apic_calls.raw_eoi = apic->raw_eoi;
	apic_calls.write = apic->write;
	apic_calls.read = apic->read;
	apic_calls.icr_wait_idle = apic->icr_wait_idle;
	apic_calls.icr_wait_idle_bounded = apic->icr_wait_idle_bounded;
	apic_calls.send_IPI_one = apic->send_IPI_one;
	apic_calls.send_IPI_mask = apic->send_IPI_mask;
	apic_calls.send_IPI_mask_others = apic->send_IPI_mask_others;
	apic_calls.send_IPI_others = apic->send_IPI_others;
	apic_calls.send_IPI_everyone = apic->send_IPI_everyone;
	apic_calls.send_IPI_self = apic->send_IPI_self;
	apic_calls.read_icr = apic->read_icr;
	apic_calls.write_icr = apic->write_icr;
	apic_calls.wake_cpu = apic->wake_cpu ? apic->wake_cpu : noop_wake;
	apic_calls.wake_cpu_64 = apic->wake_cpu_64 ? apic->wake_cpu_64 : noop_wake;
}

void apic_static_calls_init()
{
	apic_bind_calls();
	pr_info("APIC: Static calls initialized\n");
}

void x2apic_max_id_set(u32 id)
{
	x2apic_max_apicid = id;
	if (apic == &installed && (installed.flags & APIC_FLAG_X2APIC_LIMIT))
		installed.apic_id_limit = id;
}

void apic_driver_install(const apic_driver* driver)
{
	if (apic == driver || (apic == &installed && installed.name == driver->name))
		return;
	installed = *driver;
	if (installed.flags & APIC_FLAG_X2APIC_LIMIT)
		installed.apic_id_limit = x2apic_max_apicid;
	if (!installed.raw_eoi)
		installed.raw_eoi = installed.eoi;
	apic = &installed;
	apic_bind_calls();
	pr_info("APIC: Switched APIC routing to: %s\n", installed.name);
}

void apic_drivers_probe()
{
	lapic_enable_remap_x2apic();
	for (const apic_driver* d : apic_driver_table)
		if (d->probe && d->probe()) {
			apic_driver_install(d);
			return;
		}
}

int apic_drivers_madt_select(const char* oem_id, const char* oem_table_id)
{
	for (const apic_driver* d : apic_driver_table)
		if (d->madt_oem_check && d->madt_oem_check(oem_id, oem_table_id)) {
			apic_driver_install(d);
			return 1;
		}
	return 0;
}

static int x2apic_phys_param(char*)
{
	x2apic_phys_requested = true;
	return 0;
}
early_param("x2apic_phys", x2apic_phys_param);

} // namespace tarvo
