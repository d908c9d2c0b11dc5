// Local APIC start-up on the boot CPU: where its page is, whether the
// system runs in PIC, virtual-wire or symmetric I/O mode, the x2APIC
// decision, and the boot parameters of the APIC.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/msr.h>
#include <asm/topology_reg.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/panic.h>
#include <tarvo/string.h>

namespace tarvo {

bool lapic_timer_disabled;
bool local_apic_timer_c2_ok;
static bool lapic_disabled_by_param;
static bool nox2apic_requested;

static void boot_clear_cap(unsigned int bit)
{
	clear_cpu_cap_bit(&boot_cpu_data, bit);
	forced_caps_cleared[bit / 32] |= 1u << (bit % 32);
}

// --- Parameters --------------------------------------------------------------------

static int lapic_param(char* value)
{
	if (value && !strncmp(value, "notscdeadline", 13))
		boot_clear_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", lapic_param);

static int nolapic_param(char*)
{
	lapic_disabled_by_param = true;
	apic_is_disabled = true;
	boot_clear_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", nolapic_param);
static int disableapic_param(char* v) { return nolapic_param(v); }
early_param("disableapic", disableapic_param);

static int noapictimer_param(char*)
{
	lapic_timer_disabled = true;
	return 0;
}
early_param("noapictimer", noapictimer_param);
static int nolapic_timer_param(char* v) { return noapictimer_param(v); }
early_param("nolapic_timer", nolapic_timer_param);

static int c2_ok_param(char*)
{
	local_apic_timer_c2_ok = true;
	return 0;
}
early_param("lapic_timer_c2_ok", c2_ok_param);

static int apic_param(char* value)
{
	if (!value) {
		ioapic_disabled = false;
		return 0;
	}
	if (!strcmp(value, "debug")) {
		apic_verbosity = APIC_DEBUG;
	} else if (!strcmp(value, "verbose")) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", value);
		return -EINVAL;
	}
	ioapic_verbosity = apic_verbosity;
	return 0;
}
early_param("apic", apic_param);

static int extnmi_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "all")) {
		apic_extnmi = 1;
	} else if (!strcmp(value, "none")) {
		apic_extnmi = 2;
	} else if (!strcmp(value, "bsp")) {
		apic_extnmi = 0;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", value);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", extnmi_param);

static int nox2apic_param(char*)
{
	nox2apic_requested = true;
	if (x2apic_enabled_in_hw()) {
		u32 id = static_cast<u32>(native_read_msr(APIC_BASE_MSR + (APIC_ID >> 4)));
		if (id >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", id);
			return 0;
		}
		if (x2apic_locked_by_firmware()) {
			pr_warn("APIC locked in x2apic mode, can't disable\n");
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		x2apic_disable();
	}
	boot_clear_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", nox2apic_param);

static int noapic_param(char*)
{
	ioapic_disabled = true;
	return 0;
}
early_param("noapic", noapic_param);

// --- Mapping the page ------------------------------------------------------------

static void lapic_boot_id_read()
{
	if (x2apic_mode) {
		boot_cpu_physical_apicid = static_cast<u32>(native_read_msr(APIC_BASE_MSR + (APIC_ID >> 4)));
		boot_cpu_apic_version = APIC_LVR_VERSION(static_cast<u32>(native_read_msr(APIC_BASE_MSR + (APIC_LVR >> 4))));
	} else {
		boot_cpu_physical_apicid = apic->apic_id_from_reg(native_apic_mem_read(APIC_ID));
		boot_cpu_apic_version = APIC_LVR_VERSION(native_apic_mem_read(APIC_LVR));
	}
	topo_register_boot_cpu_apic(boot_cpu_physical_apicid);
}

void lapic_set_fixmap(bool read_id)
{
	kernel_map_fixed_slot(FIX_APIC_BASE, mp_lapic_addr, __PAGE_KERNEL_IO);
	lapic_mmio_base = fix_to_virt(FIX_APIC_BASE);
	if (apic_verbosity)
		pr_info("Mapped APIC to %16lx (%16lx)\n", lapic_mmio_base, mp_lapic_addr);
	if (read_id)
		lapic_boot_id_read();
}

void lapic_register_address(unsigned long address)
{
	if (mp_lapic_addr)
		return; // the first source (MADT or MP table) wins
	mp_lapic_addr = address;
	if (!x2apic_mode)
		lapic_set_fixmap(true);
	else
		lapic_boot_id_read();
}

// Intel family 6 parts whose TSC-deadline timer is usable only from a
// microcode revision on (model, steppings as a bit mask, minimum revision).
struct tsc_deadline_erratum {
	u8 model;
	u16 steppings;
	u32 min_microcode;
};
static constexpr u16 ANY_STEPPING = 0xffff;
static constexpr tsc_deadline_erratum tsc_deadline_errata[] = {
	{ 0x3f, 1u << 2, 0x3a },	{ 0x3f, 1u << 4, 0x0f },	 { 0x4f, ANY_STEPPING, 0x0b000020 },
	{ 0x56, 1u << 2, 0x11 },	{ 0x56, 1u << 3, 0x0700000e }, { 0x56, 1u << 4, 0x0f00000c },
	{ 0x56, 1u << 5, 0x0e000003 }, { 0x55, 1u << 3, 0x01000136 }, { 0x55, 1u << 4, 0x02000014 },
	{ 0x55, 0xffe0, 0 },		{ 0x3c, ANY_STEPPING, 0x22 },	 { 0x45, ANY_STEPPING, 0x20 },
	{ 0x46, ANY_STEPPING, 0x17 },	{ 0x3d, ANY_STEPPING, 0x25 },	 { 0x47, ANY_STEPPING, 0x17 },
	{ 0x4e, ANY_STEPPING, 0xb2 },	{ 0x5e, ANY_STEPPING, 0xb2 },	 { 0x8e, ANY_STEPPING, 0x52 },
	{ 0x9e, ANY_STEPPING, 0x52 },
};

static void tsc_deadline_errata_check()
{
	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) || boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.family == 6) {
		for (const tsc_deadline_erratum& e : tsc_deadline_errata) {
			if (e.model != boot_cpu_data.model || !(e.steppings & (1u << boot_cpu_data.stepping)))
				continue;
			if (boot_cpu_data.microcode < e.min_microcode) {
				boot_clear_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
				pr_err("[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode to version: 0x%x (or later)\n",
				       e.min_microcode);
				return;
			}
			break;
		}
	}
	pr_info("TSC deadline timer available\n");
}

void lapic_init_mappings()
{
	tsc_deadline_errata_check();
	if (x2apic_mode || smp_found_config)
		return;
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		apic_is_disabled = true;
		apic_driver_install(&apic_noop);
		return;
	}
	lapic_register_address(APIC_DEFAULT_PHYS_BASE);
}

// --- x2APIC -------------------------------------------------------------------------

void lapic_check_x2apic()
{
	if (x2apic_enabled_in_hw()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = x2apic_locked_by_firmware() ? X2APIC_ON_LOCKED : X2APIC_ON;
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

// No interrupt-remapping unit exists in this system: x2APIC is used when the
// firmware turned it on and IDs fit without remapping.
void lapic_enable_remap_x2apic()
{
	if (ioapic_disabled) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_X2APIC) || x2apic_state == X2APIC_DISABLED)
		return;
	if (x2apic_state == X2APIC_OFF)
		return; // xAPIC works; nothing asks for x2APIC without remapping
	pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
	if (x2apic_state == X2APIC_ON_LOCKED) {
		pr_warn("Cannot disable locked x2apic, id: %08x\n", apic_read_id());
		x2apic_max_id_set(0xff);
		x2apic_phys_requested = true;
		return;
	}
	u32 id = static_cast<u32>(native_read_msr(APIC_BASE_MSR + (APIC_ID >> 4)));
	if (id > 254)
		panic("Cannot disable x2apic, id: %08x\n", id);
	x2apic_disable();
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	lapic_set_fixmap(false);
}

// --- Interrupt mode --------------------------------------------------------------------

void lapic_irq_mode_choose()
{
	if (lapic_disabled_by_param) {
		pr_info("APIC disabled via kernel command line\n");
		lapic_irq_mode = APIC_PIC;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		apic_is_disabled = true;
		pr_info("APIC disabled by BIOS\n");
		lapic_irq_mode = APIC_PIC;
		return;
	}
	if (!smp_found_config) {
		ioapic_disabled = true;
		if (!acpi_lapic_found) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			lapic_irq_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
		} else {
			lapic_irq_mode = APIC_VIRTUAL_WIRE;
		}
		return;
	}
	if (setup_max_cpus == 0) {
		pr_info("APIC: SMP mode deactivated\n");
		lapic_irq_mode = APIC_SYMMETRIC_IO_NO_ROUTING;
		return;
	}
	lapic_irq_mode = APIC_SYMMETRIC_IO;
}

void lapic_bsp_virtual_wire()
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	lapic_clear();
	apic_write(APIC_SPIV, (apic_read(APIC_SPIV) & ~0x3ffu) | 0x3ff);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, apic_extnmi == 2 ? (APIC_DM_NMI | APIC_LVT_MASKED) : APIC_DM_NMI);
}

void lapic_sync_arb_ids()
{
	// Modern APICs need no arbitration-ID resynchronisation.
	if (boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON ||
	    boot_cpu_apic_version > 0x13)
		return;
	apic_icr_wait_idle();
	if (apic_verbosity >= APIC_DEBUG)
		pr_debug("Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

void ioapic_enable();
void ioapic_setup();

void lapic_irq_mode_setup()
{
	switch (lapic_irq_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}
	apic_drivers_probe();
	if (lapic_irq_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		topo_reset_to_boot_cpu();
	lapic_setup();
	ioapic_enable();
	lapic_setup_finish();
	ioapic_setup();
	lapic_update_legacy_vectors();
}

bool lapic_pit_required()
{
	extern unsigned long lapic_timer_period;
	if (!boot_cpu_has(X86_FEATURE_TSC) || !boot_cpu_has(X86_FEATURE_APIC) || apic_is_disabled)
		return true;
	if (lapic_irq_mode == APIC_PIC || lapic_irq_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;
	if (lapic_timer_disabled)
		return true;
	return lapic_timer_period == 0;
}

} // namespace tarvo
