// The ACPI boot tables the x86 start-up reads before devices are probed:
// the MADT ("APIC": processors, IO-APICs, interrupt overrides, NMI wiring),
// the FADT ("FACP": legacy devices, PM timer, SCI), the HPET table and the
// boot flag table ("BOOT"), plus the small table access they need.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// --- Table layouts ------------------------------------------------------------

struct [[gnu::packed]] acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);

struct [[gnu::packed]] acpi_rsdp {
	char signature[8]; // "RSD PTR "
	u8 checksum;       // over the first 20 bytes
	char oem_id[6];
	u8 revision;       // 0: ACPI 1.0 (RSDT only), 2: XSDT as well
	u32 rsdt_address;
	u32 length;        // revision 2 on
	u64 xsdt_address;
	u8 extended_checksum;
	u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);

struct [[gnu::packed]] acpi_generic_address {
	u8 space_id; // 0 memory, 1 I/O
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
};

// The MADT header; entries follow from byte 44.
struct [[gnu::packed]] acpi_table_madt {
	acpi_table_header header;
	u32 lapic_address;
	u32 flags; // bit 0: PC-AT dual 8259
};
constexpr u32 ACPI_MADT_PCAT_COMPAT = 1;

struct [[gnu::packed]] acpi_subtable_header {
	u8 type;
	u8 length;
};

enum acpi_madt_type : u8 {
	ACPI_MADT_LOCAL_APIC = 0,
	ACPI_MADT_IO_APIC = 1,
	ACPI_MADT_INT_OVERRIDE = 2,
	ACPI_MADT_NMI_SOURCE = 3,
	ACPI_MADT_LOCAL_APIC_NMI = 4,
	ACPI_MADT_LAPIC_OVERRIDE = 5,
	ACPI_MADT_LOCAL_SAPIC = 7,
	ACPI_MADT_LOCAL_X2APIC = 9,
	ACPI_MADT_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_MP_WAKE = 16,
};

struct [[gnu::packed]] acpi_madt_local_apic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
};
struct [[gnu::packed]] acpi_madt_io_apic {
	acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
};
struct [[gnu::packed]] acpi_madt_interrupt_override {
	acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
};
struct [[gnu::packed]] acpi_madt_nmi_source {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
};
struct [[gnu::packed]] acpi_madt_local_apic_nmi {
	acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
};
struct [[gnu::packed]] acpi_madt_local_apic_override {
	acpi_subtable_header header;
	u16 reserved;
	u64 address;
};
struct [[gnu::packed]] acpi_madt_local_sapic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
};
struct [[gnu::packed]] acpi_madt_local_x2apic {
	acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
};
struct [[gnu::packed]] acpi_madt_local_x2apic_nmi {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
};
struct [[gnu::packed]] acpi_madt_mp_wake {
	acpi_subtable_header header;
	u16 version;
	u32 reserved;
	u64 mailbox_address;
	u64 reset_vector;
};

constexpr u32 ACPI_MADT_ENABLED = 1;
constexpr u32 ACPI_MADT_ONLINE_CAPABLE = 2;

// Interrupt flags of overrides and the SCI: polarity bits 0-1, trigger 2-3.
constexpr u16 ACPI_MADT_POLARITY_MASK = 3;
constexpr u16 ACPI_MADT_TRIGGER_MASK = 3 << 2;
constexpr u16 ACPI_MADT_TRIGGER_SHIFT = 2;
constexpr u16 ACPI_POLARITY_CONFORMS = 0, ACPI_POLARITY_HIGH = 1, ACPI_POLARITY_LOW = 3;
constexpr u16 ACPI_TRIGGER_CONFORMS = 0, ACPI_TRIGGER_EDGE = 1, ACPI_TRIGGER_LEVEL = 3;

// The FADT fields the boot code reads (offsets fixed by the table format).
struct [[gnu::packed]] acpi_table_fadt {
	acpi_table_header header;  // 0
	u32 facs;                  // 36
	u32 dsdt;                  // 40
	u8 model;                  // 44
	u8 preferred_profile;      // 45
	u16 sci_interrupt;         // 46
	u32 smi_command;           // 48
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;      // 56
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;        // 76
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;       // 88
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;            // 96
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;            // 104
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;            // 109
	u8 reserved;
	u32 flags;                 // 112
	acpi_generic_address reset_register; // 116
	u8 reset_value;            // 128
	u16 arm_boot_flags;
	u8 minor_revision;         // 131
	u64 x_facs;                // 132
	u64 x_dsdt;
	acpi_generic_address x_pm1a_event_block; // 148
	acpi_generic_address x_pm1b_event_block;
	acpi_generic_address x_pm1a_control_block;
	acpi_generic_address x_pm1b_control_block;
	acpi_generic_address x_pm2_control_block;
	acpi_generic_address x_pm_timer_block;   // 208
};
static_assert(__builtin_offsetof(acpi_table_fadt, boot_flags) == 109);
static_assert(__builtin_offsetof(acpi_table_fadt, x_pm_timer_block) == 208);

// FADT boot flags and flags used here.
constexpr u16 ACPI_FADT_LEGACY_DEVICES = 1 << 0;
constexpr u16 ACPI_FADT_8042 = 1 << 1;
constexpr u16 ACPI_FADT_NO_VGA = 1 << 2;
constexpr u16 ACPI_FADT_NO_CMOS_RTC = 1 << 5;
constexpr u32 ACPI_FADT_HW_REDUCED = 1 << 20;
constexpr u32 ACPI_FADT_APIC_PHYSICAL = 1 << 19;

struct [[gnu::packed]] acpi_table_hpet {
	acpi_table_header header;
	u32 id;
	acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
};

// --- Table access ---------------------------------------------------------------

// Maps the instance-th table with this signature (1 = first; the MADT
// honours "acpi_apic_instance"); null when there is none or ACPI is off.
// Every table handed out is checked (length, checksum) and stays mapped
// until acpi_table_put.
const acpi_table_header* acpi_table_get(const char* signature, unsigned int instance);
// The same for a table found by its address (the DSDT, named by the FADT).
const acpi_table_header* acpi_table_map(u64 phys);
void acpi_table_put(const acpi_table_header* table);

using acpi_table_handler = int (*)(const acpi_table_header* table);
// Finds the table and runs handler on it: 0, or -ENODEV (no table or
// ACPI off), -EINVAL (no handler).
int acpi_table_find_parse(const char* signature, acpi_table_handler handler);

using acpi_madt_entry_handler = int (*)(const acpi_subtable_header* entry, const u8* table_end);
struct acpi_madt_proc {
	u8 type;
	acpi_madt_entry_handler handler;
	int count; // entries handled (out)
};
// Walks the MADT entries in table order, calling the handler of each
// matching type, and stops after `max` matches (0: no limit) or at the
// first handler error. The number of matches, or a negative error.
int acpi_madt_entries_parse_multi(acpi_madt_proc* procs, unsigned int nr_procs, unsigned int max);
int acpi_madt_entries_parse(u8 type, acpi_madt_entry_handler handler, unsigned int max);

// Locates the root table from the boot loader's root pointer; 0 or -ENODEV.
int acpi_tables_locate();

// --- Boot-table state -----------------------------------------------------------

extern bool acpi_disabled;
extern bool acpi_force;
extern bool acpi_noirq;
extern bool acpi_pci_disabled;
extern bool acpi_use_rsdt;
extern bool acpi_strict;
extern bool acpi_lapic_found;
extern bool acpi_ioapic_found;
extern int acpi_irq_routing_model; // 0 PIC, 1 IO-APIC
extern bool acpi_skip_timer_override;
extern bool acpi_use_timer_override;
extern bool acpi_pin2_polarity_fix;
extern u64 acpi_lapic_address;
extern u16 acpi_sci_flags;        // "acpi_sci": polarity and trigger bits
extern int acpi_sci_override_gsi; // -1 until an override names the SCI
extern u32 acpi_gbl_fadt_sci;     // the FADT's SCI interrupt
extern u8 acpi_fadt_revision;
extern u8 acpi_fadt_minor_revision;
extern u32 acpi_fadt_flags;
extern int acpi_boot_flag_cmos_index; // -1: no BOOT table
extern bool acpi_no_pnp_bios, acpi_no_i8042, acpi_no_cmos_rtc, acpi_vga_unsafe;
extern int legacy_irq_gsi[16];
extern u64 acpi_mp_wake_mailbox;
extern u64 acpi_mp_reset_vector;

// Start-up steps, in their order.
void acpi_boot_tables_find();
int acpi_boot_early_init();
int acpi_boot_tables_parse();

// Override and SCI registration (the MADT walk's building blocks).
int acpi_ioapic_irq_register(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
void acpi_legacy_override(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
void acpi_sci_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
void acpi_elcr_sci_trigger(unsigned int irq, u16 trigger);
bool acpi_processor_usable(u32 lapic_flags);

// Resets the machine through the FADT's reset register, when it has one.
void acpi_reset_via_fadt();

// Back to the state before any table was read (host tests).
void acpi_boot_state_reset();

// --- Platform glue for the processor-neutral ACPI code --------------------------------

// Trigger and polarity as the ACPI code passes them.
constexpr int ACPI_GSI_LEVEL = 0, ACPI_GSI_EDGE = 1;
constexpr int ACPI_GSI_ACTIVE_HIGH = 0, ACPI_GSI_ACTIVE_LOW = 1;

extern bool acpi_copy_dsdt;         // "acpi=copy_dsdt": the interpreter copies the DSDT
extern bool acpi_ignore_cmci_ff;    // "acpi=nocmcff": firmware-first CMCI handling ignored

// GSI registration goes through hooks: the PIC's at first, the IO-APICs'
// once that model is chosen. The result is the interrupt number or a
// negative error.
using gsi_register_fn = int (*)(void* dev, u32 gsi, int trigger, int polarity);
using gsi_unregister_fn = void (*)(u32 gsi);
extern gsi_register_fn gsi_register_hook;
extern gsi_unregister_fn gsi_unregister_hook; // none under the PIC
void acpi_gsi_hooks_pic();
void acpi_gsi_hooks_ioapic();
int gsi_register_ioapic(void* dev, u32 gsi, int trigger, int polarity);
void gsi_unregister_ioapic(u32 gsi);

int acpi_register_gsi(void* dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int* irq);
// 0 and the line's GSI, or -1 when the line is not a legacy one or has none.
int isa_irq_gsi_lookup(int isa_irq, u32* gsi);

// The firmware global lock word (bit 0 pending, bit 1 owned). Acquire: 0
// when taken, -1 when it was owned (wait for the release event). Release:
// the pending bit (1: signal the waiter).
int acpi_global_lock_acquire(u32* lock);
int acpi_global_lock_release(u32* lock);

// The firmware root-table address, kept in the boot parameters.
void acpi_root_pointer_set(u64 address);
u64 acpi_root_pointer_get();

// The multiprocessor wakeup mailbox (one 4096-byte page shared with the
// firmware; the firmware writes 0 to the command to acknowledge).
struct acpi_mp_mailbox {
	u16 command;
	u16 reserved;
	u32 apic_id;
	u64 wakeup_vector;
	u8 os_reserved[2032];
	u8 firmware_reserved[2048];
};
static_assert(sizeof(acpi_mp_mailbox) == 4096);
constexpr u16 ACPI_MP_WAKE_COMMAND_WAKEUP = 1, ACPI_MP_WAKE_COMMAND_TEST = 2;

// Starts the CPU `apicid` at `start_ip`: 0, or -EOPNOTSUPP without a mailbox.
int madt_wakeup_cpu(u32 apicid, unsigned long start_ip);
// Hands the dead CPU `cpu` (APIC ID `apicid`) back to the firmware.
int madt_wakeup_cpu_die(u32 apicid, unsigned int cpu);
// Where the mailbox is mapped (its first use maps it; host tests give one).
void acpi_mp_mailbox_use(acpi_mp_mailbox* mapped);

// The ACPI core is told the SCI's routing through <tarvo/seams/acpi.h>.

} // namespace tarvo
