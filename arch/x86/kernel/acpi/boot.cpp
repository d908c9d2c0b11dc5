// The ACPI boot tables of the interrupt and timer set-up: the MADT
// registers the processors, the IO-APICs and the interrupt-source entries
// (overrides, the SCI, identity entries for the other legacy lines), the
// FADT gives the legacy-device flags, the PM timer and the SCI, the HPET
// table the timer block, the BOOT table the simple-boot-flag register.
// Errors in the MADT disable ACPI; the MP table or PIC mode then take over.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/topology_reg.h>
#include <tarvo/acpi_pmtmr.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/seams/acpi.h>
#include <tarvo/string.h>

namespace tarvo {

bool acpi_disabled;
bool acpi_force;
bool acpi_noirq;
bool acpi_pci_disabled;
bool acpi_use_rsdt;
bool acpi_strict;
bool acpi_copy_dsdt;
bool acpi_ignore_cmci_ff;
bool acpi_lapic_found;
bool acpi_ioapic_found;
int acpi_irq_routing_model;
bool acpi_skip_timer_override;
bool acpi_use_timer_override;
bool acpi_pin2_polarity_fix;
u64 acpi_lapic_address;
u16 acpi_sci_flags;
int acpi_sci_override_gsi = -1;
u32 acpi_gbl_fadt_sci;
u8 acpi_fadt_revision;
u8 acpi_fadt_minor_revision;
u32 acpi_fadt_flags;
int acpi_boot_flag_cmos_index = -1;
bool acpi_no_pnp_bios, acpi_no_i8042, acpi_no_cmos_rtc, acpi_vga_unsafe;
int legacy_irq_gsi[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
u64 acpi_mp_wake_mailbox;
u64 acpi_mp_reset_vector;

static bool acpi_has_lapic_cpus;
static bool acpi_online_capable;
static bool acpi_hw_reduced;
static bool fadt_seen;

void acpi_boot_state_reset()
{
	acpi_disabled = acpi_force = acpi_noirq = acpi_pci_disabled = false;
	acpi_copy_dsdt = acpi_ignore_cmci_ff = false;
	acpi_gsi_hooks_pic();
	acpi_lapic_found = acpi_ioapic_found = false;
	acpi_irq_routing_model = 0;
	acpi_skip_timer_override = acpi_use_timer_override = acpi_pin2_polarity_fix = false;
	acpi_lapic_address = 0;
	acpi_sci_flags = 0;
	acpi_sci_override_gsi = -1;
	acpi_gbl_fadt_sci = 0;
	acpi_fadt_revision = acpi_fadt_minor_revision = 0;
	acpi_fadt_flags = 0;
	pmtmr_ioport = 0;
	acpi_boot_flag_cmos_index = -1;
	acpi_no_pnp_bios = acpi_no_i8042 = acpi_no_cmos_rtc = acpi_vga_unsafe = false;
	for (int i = 0; i < 16; i++)
		legacy_irq_gsi[i] = i;
	acpi_mp_wake_mailbox = acpi_mp_reset_vector = 0;
	hpet_phys_address = 0;
	hpet_block_id = 0;
	acpi_has_lapic_cpus = acpi_online_capable = acpi_hw_reduced = fadt_seen = false;
}

static void disable_acpi()
{
	acpi_disabled = true;
	acpi_pci_disabled = true;
	acpi_noirq = true;
}

// --- Parameters -------------------------------------------------------------------

static int acpi_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "off")) {
		disable_acpi();
	} else if (!strcmp(value, "force")) {
		acpi_force = true;
		acpi_disabled = false;
	} else if (!strcmp(value, "strict")) {
		acpi_strict = true;
	} else if (!strcmp(value, "rsdt")) {
		acpi_use_rsdt = true;
	} else if (!strcmp(value, "noirq")) {
		acpi_noirq = true;
	} else if (!strcmp(value, "copy_dsdt")) {
		acpi_copy_dsdt = true;
	} else if (!strcmp(value, "nocmcff")) {
		acpi_ignore_cmci_ff = true;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", acpi_param);

static int acpi_sci_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "edge"))
		acpi_sci_flags = static_cast<u16>((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_TRIGGER_EDGE << 2));
	else if (!strcmp(value, "level"))
		acpi_sci_flags = static_cast<u16>((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_TRIGGER_LEVEL << 2));
	else if (!strcmp(value, "high"))
		acpi_sci_flags = static_cast<u16>((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_POLARITY_HIGH);
	else if (!strcmp(value, "low"))
		acpi_sci_flags = static_cast<u16>((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_POLARITY_LOW);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", acpi_sci_param);

static int pci_acpi_param(char* value)
{
	if (value && !strcmp(value, "noacpi")) {
		acpi_pci_disabled = true;
		acpi_noirq = true;
	}
	return 0;
}
early_param("pci", pci_acpi_param);

static int skip_timer_override_param(char*)
{
	acpi_skip_timer_override = true;
	return 0;
}
early_param("acpi_skip_timer_override", skip_timer_override_param);

static int use_timer_override_param(char*)
{
	acpi_use_timer_override = true;
	return 0;
}
early_param("acpi_use_timer_override", use_timer_override_param);

// --- Entry checks -------------------------------------------------------------------

static bool entry_bad(const acpi_subtable_header* e, const u8* end, unsigned int min_len)
{
	return !e || reinterpret_cast<const u8*>(e) + e->length > end || e->length < min_len;
}

bool acpi_processor_usable(u32 lapic_flags)
{
	if (lapic_flags & ACPI_MADT_ENABLED)
		return true;
	if (acpi_online_capable)
		return lapic_flags & ACPI_MADT_ONLINE_CAPABLE;
	return boot_cpu_has(X86_FEATURE_HYPERVISOR);
}

// --- MADT ---------------------------------------------------------------------------

static int madt_header(const acpi_table_header* table)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	if (!table) {
		pr_warn("ACPI: Unable to map MADT\n");
		return -ENODEV;
	}
	auto* madt = reinterpret_cast<const acpi_table_madt*>(table);
	if (madt->lapic_address)
		acpi_lapic_address = madt->lapic_address;
	if (madt->flags & ACPI_MADT_PCAT_COMPAT)
		legacy_pic_pcat_compat();
	acpi_online_capable = acpi_fadt_revision > 6 || (acpi_fadt_revision == 6 && acpi_fadt_minor_revision >= 3);
	char oem_id[7] = {}, oem_table_id[9] = {};
	memcpy(oem_id, table->oem_id, 6);
	memcpy(oem_table_id, table->oem_table_id, 8);
	apic_drivers_madt_select(oem_id, oem_table_id);
	return 0;
}

static int madt_header_parse()
{
	const acpi_table_header* t = acpi_table_get("APIC", 1);
	if (!t)
		return -ENODEV;
	int err = madt_header(t);
	acpi_table_put(t);
	return err;
}

static int lapic_addr_override(const acpi_subtable_header* e, const u8* end)
{
	auto* o = reinterpret_cast<const acpi_madt_local_apic_override*>(e);
	if (entry_bad(e, end, 12))
		return -EINVAL;
	acpi_lapic_address = o->address;
	return 0;
}

static int lapic_entry_check(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_apic*>(e);
	if (entry_bad(e, end, 8))
		return -EINVAL;
	if (p->id == 0xff)
		return 0;
	if (acpi_processor_usable(p->lapic_flags))
		acpi_has_lapic_cpus = true;
	return 0;
}

static int lapic_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_apic*>(e);
	if (entry_bad(e, end, 8))
		return -EINVAL;
	if (apic_verbosity)
		pr_info("ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
			(p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
	if (p->id == 0xff || !acpi_processor_usable(p->lapic_flags))
		return 0;
	topo_register_cpu_apic(p->id, p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int x2apic_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_x2apic*>(e);
	if (entry_bad(e, end, 16))
		return -EINVAL;
	if (apic_verbosity)
		pr_info("ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
			(p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
	u32 id = p->local_apic_id;
	if (id == 0xffffffff || !acpi_processor_usable(p->lapic_flags))
		return 0;
	if (id <= 0xfe && acpi_has_lapic_cpus)
		return 0;
	if (id > apic->apic_id_limit) {
		if (p->lapic_flags & ACPI_MADT_ENABLED)
			pr_warn("ACPI: x2apic entry ignored\n");
		return 0;
	}
	topo_register_cpu_apic(id, p->uid, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int sapic_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_sapic*>(e);
	if (entry_bad(e, end, 16))
		return -EINVAL;
	topo_register_cpu_apic(static_cast<u32>(p->id) * 256 + p->eid, p->processor_id,
			       p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int lapic_nmi_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_apic_nmi*>(e);
	if (entry_bad(e, end, 6))
		return -EINVAL;
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int x2apic_nmi_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_local_x2apic_nmi*>(e);
	if (entry_bad(e, end, 12))
		return -EINVAL;
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int ioapic_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_io_apic*>(e);
	if (entry_bad(e, end, 12))
		return -EINVAL;
	ioapic_domain_cfg cfg = { IOAPIC_DOMAIN_DYNAMIC, &ioapic_domain_ops };
	if (p->global_irq_base < static_cast<u32>(nr_legacy_irqs()))
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	(void)ioapic_register(p->id, p->address, p->global_irq_base, &cfg);
	return 0;
}

int acpi_ioapic_irq_register(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	int idx = ioapic_find_by_gsi(gsi);
	if (idx < 0) {
		pr_warn("ACPI: Failed to find ioapic for gsi : %u\n", gsi);
		return idx;
	}
	mp_irq_entry m = {};
	m.type = MP_INTSRC;
	m.irqtype = mp_INT;
	m.irqflag = static_cast<u16>((trigger << 2) | polarity);
	m.srcbus = 0;
	m.srcbusirq = bus_irq;
	m.dstapic = ioapics[idx].apicid;
	m.dstirq = static_cast<u8>(ioapic_gsi_pin(idx, gsi));
	mp_irq_add(&m);
	return 0;
}

void acpi_legacy_override(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (bus_irq > 15) {
		pr_warn("ACPI: Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	// The timer is edge-triggered whatever the table says.
	if (bus_irq == 0 && trigger == ACPI_TRIGGER_LEVEL)
		trigger = ACPI_TRIGGER_EDGE;
	if (acpi_ioapic_irq_register(bus_irq, polarity, trigger, gsi) < 0)
		return;
	if (gsi < 16 && legacy_irq_gsi[gsi] == static_cast<int>(gsi))
		legacy_irq_gsi[gsi] = -1;
	legacy_irq_gsi[bus_irq] = static_cast<int>(gsi);
}

void acpi_sci_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (trigger == ACPI_TRIGGER_CONFORMS)
		trigger = ACPI_TRIGGER_LEVEL;
	if (polarity == ACPI_POLARITY_CONFORMS)
		polarity = ACPI_POLARITY_LOW;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = static_cast<u16>((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2);
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
	if (bus_irq < 16)
		acpi_legacy_override(bus_irq, polarity, trigger, gsi);
	else
		(void)acpi_ioapic_irq_register(bus_irq, polarity, trigger, gsi);
	if (acpi_sci_set)
		acpi_sci_set(gsi, trigger, polarity);
	acpi_sci_override_gsi = static_cast<int>(gsi);
}

static int int_src_override(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_interrupt_override*>(e);
	if (entry_bad(e, end, 10))
		return -EINVAL;
	u16 polarity = p->inti_flags & ACPI_MADT_POLARITY_MASK;
	u16 trigger = static_cast<u16>((p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> ACPI_MADT_TRIGGER_SHIFT);
	pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus, p->source_irq,
		p->global_irq, polarity == ACPI_POLARITY_LOW ? "low" : polarity == ACPI_POLARITY_HIGH ? "high" : "dfl",
		trigger == ACPI_TRIGGER_LEVEL ? "level" : trigger == ACPI_TRIGGER_EDGE ? "edge" : "dfl");

	if (fadt_seen && p->source_irq == acpi_gbl_fadt_sci) {
		acpi_sci_setup(p->source_irq, polarity, trigger, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0) {
		if (acpi_skip_timer_override) {
			pr_warn("ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (p->global_irq == 2 && acpi_pin2_polarity_fix && polarity) {
			polarity = 0;
			pr_warn("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	acpi_legacy_override(p->source_irq, polarity, trigger, p->global_irq);
	return 0;
}

static int nmi_src_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_nmi_source*>(e);
	if (entry_bad(e, end, 8))
		return -EINVAL;
	pr_info("ACPI: NMI_SRC (flags 0x%x gsi %u)\n", p->inti_flags, p->global_irq);
	return 0;
}

static int mp_wake_entry(const acpi_subtable_header* e, const u8* end)
{
	auto* p = reinterpret_cast<const acpi_madt_mp_wake*>(e);
	if (entry_bad(e, end, 16) || end - reinterpret_cast<const u8*>(e) < 16)
		return -EINVAL;
	pr_info("ACPI: MP wakeup (version %u mailbox 0x%llx)\n", p->version,
		static_cast<unsigned long long>(p->mailbox_address));
	acpi_mp_wake_mailbox = p->mailbox_address;
	if (p->version >= 1 && p->header.length >= 24)
		acpi_mp_reset_vector = p->reset_vector;
	return 0;
}

// Identity entries for the legacy lines no override moved.
static void legacy_identity_entries()
{
	mp_bus_mark_not_pci(0, true);
	for (int irq = 0; irq < nr_legacy_irqs() && irq < 16; irq++) {
		int gsi = legacy_irq_gsi[irq];
		if (gsi < 0)
			continue;
		int idx = ioapic_find_by_gsi(static_cast<u32>(gsi));
		if (idx < 0)
			continue;
		int pin = static_cast<int>(ioapic_gsi_pin(idx, static_cast<u32>(gsi)));
		bool exists = false;
		for (int i = 0; i < mp_irq_entries && !exists; i++) {
			const mp_irq_entry& m = mp_irqs[i];
			exists = (m.srcbus == 0 && m.srcbusirq == irq) ||
				 (m.dstapic == ioapics[idx].apicid && m.dstirq == pin);
		}
		if (exists)
			continue;
		mp_irq_entry m = {};
		m.type = MP_INTSRC;
		m.irqtype = mp_INT;
		m.srcbus = 0;
		m.srcbusirq = static_cast<u8>(irq);
		m.dstapic = ioapics[idx].apicid;
		m.dstirq = static_cast<u8>(pin);
		mp_irq_add(&m);
	}
}

static int parse_lapics()
{
	int count = acpi_madt_entries_parse(ACPI_MADT_LOCAL_SAPIC, sapic_entry, 32768);
	if (!count) {
		(void)acpi_madt_entries_parse(ACPI_MADT_LOCAL_APIC, lapic_entry_check, 32768);
		acpi_madt_proc procs[] = {
			{ ACPI_MADT_LOCAL_APIC, lapic_entry, 0 },
			{ ACPI_MADT_LOCAL_X2APIC, x2apic_entry, 0 },
		};
		int x = acpi_madt_entries_parse_multi(procs, 2, 32768);
		if (x < 0) {
			pr_err("ACPI: Error parsing LAPIC/X2APIC entries\n");
			return x;
		}
		if (!procs[0].count && !procs[1].count) {
			pr_err("ACPI: No LAPIC entries present\n");
			return -ENODEV;
		}
		count = procs[0].count + procs[1].count;
	} else if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC entry\n");
		return count;
	}
	acpi_madt_proc nmis[] = {
		{ ACPI_MADT_LOCAL_X2APIC_NMI, x2apic_nmi_entry, 0 },
		{ ACPI_MADT_LOCAL_APIC_NMI, lapic_nmi_entry, 0 },
	};
	if (acpi_madt_entries_parse_multi(nmis, 2, 0) < 0)
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
	acpi_lapic_found = true;
	return 0;
}

static int parse_ioapics()
{
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (ioapic_disabled) {
		pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	int count = acpi_madt_entries_parse(ACPI_MADT_IO_APIC, ioapic_entry, MAX_IO_APICS);
	if (!count) {
		pr_err("ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_madt_entries_parse(ACPI_MADT_INT_OVERRIDE, int_src_override, 1024);
	if (count < 0) {
		pr_err("ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	if (acpi_sci_override_gsi < 0 && !acpi_hw_reduced && fadt_seen)
		acpi_sci_setup(static_cast<u8>(acpi_gbl_fadt_sci), 0, 0, acpi_gbl_fadt_sci);
	legacy_identity_entries();
	count = acpi_madt_entries_parse(ACPI_MADT_NMI_SOURCE, nmi_src_entry, 1024);
	if (count < 0) {
		pr_err("ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	acpi_irq_routing_model = 1;
	acpi_gsi_hooks_ioapic();
	acpi_ioapic_found = true;
	smp_found_config = true;
	return 0;
}

static void process_madt()
{
	const acpi_table_header* t = acpi_table_get("APIC", 1);
	if (!t) {
		pr_warn("ACPI: No APIC-table, disabling MPS\n");
		return;
	}
	acpi_table_put(t);
	int err = madt_header_parse();
	if (!err) {
		err = parse_lapics();
		if (!err) {
			int io = parse_ioapics();
			if (io == -EINVAL)
				err = io;
			(void)acpi_madt_entries_parse(ACPI_MADT_MP_WAKE, mp_wake_entry, 1);
		}
	}
	if (err == -EINVAL) {
		pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
		return;
	}
	if (acpi_lapic_found && acpi_ioapic_found)
		pr_info("ACPI: Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic_found)
		pr_info("ACPI: Using ACPI for processor (LAPIC) configuration information\n");
}

// --- FADT, HPET, BOOT ---------------------------------------------------------------

static int fadt_handler(const acpi_table_header* table)
{
	auto* f = reinterpret_cast<const acpi_table_fadt*>(table);
	u32 len = table->length;
	acpi_fadt_revision = table->revision;
	acpi_gbl_fadt_sci = f->sci_interrupt;
	fadt_seen = true;
	if (len > __builtin_offsetof(acpi_table_fadt, minor_revision))
		acpi_fadt_minor_revision = f->minor_revision & 0xf;
	if (len >= __builtin_offsetof(acpi_table_fadt, flags) + 4) {
		acpi_fadt_flags = f->flags;
		acpi_hw_reduced = acpi_fadt_flags & ACPI_FADT_HW_REDUCED;
	}
	u16 boot_flags = len >= 111 ? f->boot_flags : 0;
	if (!(boot_flags & ACPI_FADT_LEGACY_DEVICES))
		acpi_no_pnp_bios = true;
	if (table->revision >= 3 && !(boot_flags & ACPI_FADT_8042))
		acpi_no_i8042 = true;
	if (boot_flags & ACPI_FADT_NO_CMOS_RTC)
		acpi_no_cmos_rtc = true;
	if (boot_flags & ACPI_FADT_NO_VGA)
		acpi_vga_unsafe = true;

	u64 port = 0;
	if (table->revision >= 3 && len >= sizeof(acpi_table_fadt)) {
		if (f->x_pm_timer_block.space_id == 1)
			port = f->x_pm_timer_block.address;
		if (!port)
			port = f->pm_timer_block;
	} else {
		port = f->pm_timer_block;
	}
	pmtmr_ioport = static_cast<u32>(port);
	if (pmtmr_ioport)
		pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

static int hpet_handler(const acpi_table_header* table)
{
	auto* h = reinterpret_cast<const acpi_table_hpet*>(table);
	if (h->address.space_id != 0) {
		pr_warn("ACPI: HPET timers must be located in memory.\n");
		return -1;
	}
	u64 address = h->address.address;
	// The table's HPET number names the block ("HPET %u").
	hpet_block_id = h->sequence;
	if (!address) {
		pr_warn("ACPI: HPET id: %#x base: %#lx is invalid\n", h->id, static_cast<unsigned long>(address));
		return 0;
	}
	if (address == 0xfed0000000000000ULL) {
		if (!hpet_forced) {
			pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus, try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				h->id);
			hpet_phys_address = 0;
			return 0;
		}
		pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", h->id);
		address >>= 32;
	}
	hpet_phys_address = address;
	pr_info("ACPI: HPET id: %#x base: %#lx\n", h->id, static_cast<unsigned long>(address));
	return 0;
}

static int boot_table_handler(const acpi_table_header* table)
{
	if (table->length > 36)
		acpi_boot_flag_cmos_index = reinterpret_cast<const u8*>(table)[36];
	return 0;
}

// --- Start-up steps -------------------------------------------------------------------

void acpi_boot_tables_find()
{
	if (acpi_disabled)
		return;
	if (acpi_tables_locate())
		disable_acpi();
}

int acpi_boot_early_init()
{
	if (acpi_disabled)
		return 1;
	(void)acpi_table_find_parse("BOOT", boot_table_handler);

	if (madt_header_parse() || !boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	int count = acpi_madt_entries_parse(ACPI_MADT_LAPIC_OVERRIDE, lapic_addr_override, 0);
	if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC address override entry\n");
		if (count == -EINVAL) {
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
			return 1;
		}
		return 0;
	}
	lapic_register_address(acpi_lapic_address);
	if (!count) {
		acpi_lapic_found = true;
		smp_found_config = true;
	}
	return 0;
}

int acpi_boot_tables_parse()
{
	if (acpi_disabled)
		return 1;
	(void)acpi_table_find_parse("BOOT", boot_table_handler);
	(void)acpi_table_find_parse("FACP", fadt_handler);
	process_madt();
	(void)acpi_table_find_parse("HPET", hpet_handler);
	return 0;
}

void acpi_elcr_sci_trigger(unsigned int irq, u16 trigger)
{
	u16 old = elcr_read();
	u16 mask = acpi_noirq ? old : 0;
	if (trigger == ACPI_TRIGGER_EDGE)
		mask = static_cast<u16>(mask & ~(1u << irq));
	else if (trigger == ACPI_TRIGGER_LEVEL)
		mask = static_cast<u16>(mask | (1u << irq));
	if (mask == old)
		return;
	pr_warn("ACPI: setting ELCR to %04x (from %04x)\n", mask, old);
	elcr_write(mask);
}

// --- Table walking ----------------------------------------------------------------

int acpi_table_find_parse(const char* signature, acpi_table_handler handler)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!signature || !handler)
		return -EINVAL;
	const acpi_table_header* t = acpi_table_get(signature, 1);
	if (!t)
		return -ENODEV;
	handler(t);
	acpi_table_put(t);
	return 0;
}

int acpi_madt_entries_parse_multi(acpi_madt_proc* procs, unsigned int nr_procs, unsigned int max)
{
	if (acpi_disabled)
		return -ENODEV;
	const acpi_table_header* t = acpi_table_get("APIC", 1);
	if (!t)
		return -ENODEV;
	const u8* p = reinterpret_cast<const u8*>(t) + sizeof(acpi_table_madt);
	const u8* end = reinterpret_cast<const u8*>(t) + t->length;
	int matches = 0;
	int err = 0;
	for (unsigned int i = 0; i < nr_procs; i++)
		procs[i].count = 0;
	while (p + sizeof(acpi_subtable_header) <= end) {
		auto* e = reinterpret_cast<const acpi_subtable_header*>(p);
		if (e->length < sizeof(acpi_subtable_header)) {
			err = -EINVAL; // a zero length would never advance
			break;
		}
		for (unsigned int i = 0; i < nr_procs; i++) {
			if (procs[i].type != e->type)
				continue;
			if (max && static_cast<unsigned int>(matches) >= max)
				break;
			if (procs[i].handler(e, end)) {
				err = -EINVAL;
				break;
			}
			procs[i].count++;
			matches++;
		}
		if (err)
			break;
		p += e->length;
	}
	acpi_table_put(t);
	return err ? err : matches;
}

int acpi_madt_entries_parse(u8 type, acpi_madt_entry_handler handler, unsigned int max)
{
	acpi_madt_proc proc = { type, handler, 0 };
	return acpi_madt_entries_parse_multi(&proc, 1, max);
}

} // namespace tarvo
