// IO-APICs: the table of registered IO-APICs, the interrupt-source entries
// the firmware tables describe, the redirection-entry format, and the
// mapping from global system interrupts (GSIs) and pins to interrupts.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct irq_domain;
struct irq_domain_ops;
struct irq_data;
struct msi_alloc_arg;

constexpr unsigned int MAX_IO_APICS = 128;
constexpr unsigned int MAX_IRQ_SOURCES = 1024;
constexpr unsigned int MAX_MP_BUSSES = 256;
constexpr unsigned int NR_IRQS_LEGACY = 16;

// Register window: index at 0, data at 0x10, EOI at 0x40.
constexpr unsigned int IO_APIC_REG_INDEX = 0x00;
constexpr unsigned int IO_APIC_REG_DATA = 0x10;
constexpr unsigned int IO_APIC_REG_EOI = 0x40;
constexpr unsigned int IO_APIC_WINDOW = 0x400;
constexpr unsigned int IO_APIC_REDIR_BASE = 0x10;

// Redirection entry bits.
constexpr u64 IO_APIC_VECTOR_MASK = 0xff;
constexpr unsigned int IO_APIC_DELIVERY_SHIFT = 8;
constexpr u64 IO_APIC_DELIVERY_MASK = 7ULL << 8;
constexpr u64 IO_APIC_DELIVERY_FIXED = 0;
constexpr u64 IO_APIC_DELIVERY_SMI = 2;
constexpr u64 IO_APIC_DELIVERY_EXTINT = 7;
constexpr u64 IO_APIC_DEST_LOGICAL = 1ULL << 11;
constexpr u64 IO_APIC_DELIVERY_STATUS = 1ULL << 12;
constexpr u64 IO_APIC_ACTIVE_LOW = 1ULL << 13;
constexpr u64 IO_APIC_REMOTE_IRR = 1ULL << 14;
constexpr u64 IO_APIC_LEVEL = 1ULL << 15;
constexpr u64 IO_APIC_MASKED = 1ULL << 16;
constexpr u64 IO_APIC_REMAPPED = 1ULL << 48;
constexpr unsigned int IO_APIC_VIRT_DEST_SHIFT = 49; // destination bits 8-14
constexpr unsigned int IO_APIC_DEST_SHIFT = 56;      // destination bits 0-7

// An interrupt-source entry, laid out as in the firmware's MP configuration table.
struct [[gnu::packed]] mp_irq_entry {
	u8 type;        // 3: interrupt source, 4: local interrupt source
	u8 irqtype;     // mp_irq_type
	u16 irqflag;    // polarity bits 0-1, trigger bits 2-3
	u8 srcbus;
	u8 srcbusirq;   // PCI: slot in bits 2-6, pin in bits 0-1
	u8 dstapic;     // IO-APIC ID, 0xff: all
	u8 dstirq;      // pin
};
static_assert(sizeof(mp_irq_entry) == 8);

enum mp_irq_type : u8 { mp_INT = 0, mp_NMI = 1, mp_SMI = 2, mp_ExtINT = 3 };
constexpr u8 MP_INTSRC = 3;
constexpr u8 MP_LINTSRC = 4;
constexpr u16 MP_IRQPOL_MASK = 3, MP_IRQPOL_DEFAULT = 0, MP_IRQPOL_ACTIVE_HIGH = 1, MP_IRQPOL_RESERVED = 2,
	      MP_IRQPOL_ACTIVE_LOW = 3;
constexpr u16 MP_IRQTRIG_MASK = 0xc, MP_IRQTRIG_DEFAULT = 0, MP_IRQTRIG_EDGE = 4, MP_IRQTRIG_RESERVED = 8,
	      MP_IRQTRIG_LEVEL = 0xc;
constexpr u8 MP_APIC_ALL = 0xff;

enum ioapic_domain_type : int {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct ioapic_domain_cfg {
	ioapic_domain_type type;
	const irq_domain_ops* ops;
};

struct ioapic {
	int nr_registers;      // pins: highest entry + 1; 0 = free slot
	u64* saved_registers;  // one per pin, for suspend and remapping hand-over
	u8 type;               // 2: IO-APIC
	u8 apicid;
	u8 version;
	u8 flags;              // 1: usable
	u32 address;
	u32 gsi_base;
	u32 gsi_end;
	ioapic_domain_cfg irqdomain_cfg;
	irq_domain* domain;
	void* fwnode;          // the identity its domain was created on
	void* iomem;           // its resource record
};

extern ioapic ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern u32 gsi_top;            // one past the highest GSI of any IO-APIC
extern mp_irq_entry mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
extern bool ioapic_disabled;   // "noapic" or no IO-APIC support
extern int ioapic_i8259_pin, ioapic_i8259_apic;
extern int ioapic_verbosity;   // the APIC verbosity the IO-APIC code prints at

// Register access of IO-APIC idx: read and write of a 32-bit register, and
// the mapping of its window. The kernel installs the memory-mapped versions;
// host tests install fakes.
struct ioapic_hw_ops {
	u32 (*read)(unsigned int idx, unsigned int reg);
	void (*write)(unsigned int idx, unsigned int reg, u32 value);
	void (*eoi)(unsigned int idx, u32 vector);
	void (*map)(unsigned int idx, u32 phys);
	void (*unmap)(unsigned int idx);
};
extern const ioapic_hw_ops* ioapic_hw;

// The operations of every IO-APIC's domain.
extern const irq_domain_ops ioapic_domain_ops;

u32 io_apic_read(unsigned int idx, unsigned int reg);
void io_apic_write(unsigned int idx, unsigned int reg, u32 value);

// Registration (firmware-table parsers).
int ioapic_register(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg* cfg);
int ioapic_unregister(u32 gsi_base);
int ioapic_find_by_gsi(u32 gsi);
int acpi_register_gsi_ioapic(u32 gsi, bool level, bool active_low); // the pin's interrupt, or a negative error
// The GSI's interrupt: flags bit 0 allocates one when there is none yet
// (with `info`), bit 1 needs a table entry for the pin.
int ioapic_map_gsi(u32 gsi, u32 flags, const msi_alloc_arg* info);
// Drops one mapping of a GSI's interrupt; the last frees it.
void ioapic_unmap_irq(unsigned int irq);
int ioapic_find_by_id(int id);
unsigned int ioapic_gsi_pin(int idx, u32 gsi);
bool ioapic_is_registered(u32 gsi_base);
void mp_irq_add(const mp_irq_entry* entry);
void mp_bus_mark_not_pci(int bus, bool not_pci);
bool mp_bus_is_not_pci(int bus);

// Source-table look-ups.
int ioapic_find_irq_entry(int ioapic_idx, int pin, u8 type);
int ioapic_find_isa_pin(int isa_irq, u8 type);
int ioapic_find_isa_apic(int isa_irq, u8 type);
bool ioapic_irq_is_level(int idx);
bool ioapic_irq_is_low(int idx);
int ioapic_irq_get_override(u32 gsi, bool* level, bool* active_low);

// The entry composed from an MSI message's words (vector, delivery mode,
// destination), masked or not.
u64 ioapic_entry_from_msi(u32 address_lo, u32 data, bool level, bool active_low, bool masked);

// Unique IO-APIC IDs: the firmware's when free, else the register's, else
// the lowest free one.
void ioapic_state_reset();
// Going down: every pin cleared, then the 8259's boot wiring back.
void ioapic_clear_all();
void ioapic_restore_boot_mode();

int dynirq_lower_bound(int from);
extern int ioapic_dynirq_first;

} // namespace tarvo
