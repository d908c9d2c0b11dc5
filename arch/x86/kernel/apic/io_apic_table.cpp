// The table of IO-APICs and the interrupt-source entries the firmware
// tables (MADT or MP table) describe: registration with its checks, GSI
// and source-entry look-ups, and the trigger and polarity rules of the
// entries. Register access goes through ioapic_hw, so this file is the
// same in the image and in host tests.
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
int ioapic_dynirq_first;
mp_irq_entry mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
bool ioapic_disabled;
int ioapic_i8259_pin = -1, ioapic_i8259_apic = -1;
int ioapic_verbosity;

u32 io_apic_read(unsigned int idx, unsigned int reg) { return ioapic_hw->read(idx, reg); }
void io_apic_write(unsigned int idx, unsigned int reg, u32 value) { ioapic_hw->write(idx, reg, value); }

void ioapic_state_reset()
{
	memset(ioapics, 0, sizeof(ioapics));
	nr_ioapics = 0;
	gsi_top = 0;
	ioapic_dynirq_first = 0;
	memset(mp_irqs, 0, sizeof(mp_irqs));
	mp_irq_entries = 0;
	memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
	ioapic_disabled = false;
	ioapic_i8259_pin = ioapic_i8259_apic = -1;
}

void mp_bus_mark_not_pci(int bus, bool not_pci)
{
	if (bus < 0 || bus >= static_cast<int>(MAX_MP_BUSSES))
		return;
	if (not_pci)
		set_bit(static_cast<unsigned long>(bus), mp_bus_not_pci);
	else
		clear_bit(static_cast<unsigned long>(bus), mp_bus_not_pci);
}

bool mp_bus_is_not_pci(int bus)
{
	return bus >= 0 && bus < static_cast<int>(MAX_MP_BUSSES) && test_bit(static_cast<unsigned long>(bus), mp_bus_not_pci);
}

// --- Source entries ------------------------------------------------------------

void mp_irq_add(const mp_irq_entry* m)
{
	if (ioapic_verbosity)
		pr_info("Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n", m->irqtype,
			m->irqflag & MP_IRQPOL_MASK, (m->irqflag & MP_IRQTRIG_MASK) >> 2, m->srcbus, m->srcbusirq,
			m->dstapic, m->dstirq);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries] = *m;
	if (++mp_irq_entries == static_cast<int>(MAX_IRQ_SOURCES))
		panic("Max # of irq sources exceeded!!\n");
}

int ioapic_find_irq_entry(int ioapic_idx, int pin, u8 type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == ioapics[ioapic_idx].apicid || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

static int isa_irq_entry(int irq, u8 type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_bus_is_not_pci(mp_irqs[i].srcbus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return i;
	return -1;
}

int ioapic_find_isa_pin(int irq, u8 type)
{
	int i = isa_irq_entry(irq, type);
	return i < 0 ? -1 : mp_irqs[i].dstirq;
}

int ioapic_find_isa_apic(int irq, u8 type)
{
	int i = isa_irq_entry(irq, type);
	if (i < 0)
		return -1;
	for (int idx = 0; idx < nr_ioapics; idx++)
		if (ioapics[idx].nr_registers && ioapics[idx].apicid == mp_irqs[i].dstapic)
			return idx;
	return -1;
}

// ISA and EISA lines default to active high and edge, PCI to low and level.
bool ioapic_irq_is_low(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return !mp_bus_is_not_pci(mp_irqs[idx].srcbus);
	case MP_IRQPOL_ACTIVE_HIGH:
		return false;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return true;
	default:
		return true;
	}
}

bool ioapic_irq_is_level(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return !mp_bus_is_not_pci(mp_irqs[idx].srcbus);
	case MP_IRQTRIG_EDGE:
		return false;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return true;
	default:
		return true;
	}
}

int ioapic_irq_get_override(u32 gsi, bool* level, bool* active_low)
{
	*level = *active_low = false;
	if (ioapic_disabled)
		return -1;
	int idx = ioapic_find_by_gsi(gsi);
	if (idx < 0)
		return -1;
	int pin = static_cast<int>(ioapic_gsi_pin(idx, gsi));
	int entry = ioapic_find_irq_entry(idx, pin, mp_INT);
	if (entry < 0)
		return -1;
	*level = ioapic_irq_is_level(entry);
	*active_low = ioapic_irq_is_low(entry);
	return 0;
}

// --- IO-APIC table ---------------------------------------------------------------

int ioapic_find_by_gsi(u32 gsi)
{
	if (!nr_ioapics)
		return -1;
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && gsi >= ioapics[i].gsi_base && gsi <= ioapics[i].gsi_end)
			return i;
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int ioapic_find_by_id(int id)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].apicid == id)
			return i;
	return -1;
}

unsigned int ioapic_gsi_pin(int idx, u32 gsi)
{
	BUG_ON(idx < 0 || gsi > ioapics[idx].gsi_end);
	return gsi - ioapics[idx].gsi_base;
}

bool ioapic_is_registered(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].gsi_base == gsi_base)
			return true;
	return false;
}

static bool id_in_use(int id, int except)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (i != except && ioapics[i].nr_registers && ioapics[i].apicid == id)
			return true;
	return false;
}

// Firmware IDs may clash (or be absent); every IO-APIC gets a unique one,
// written into its ID register when it had to be invented.
static int ioapic_unique_id(int idx, int id)
{
	if (!id_in_use(id, idx))
		return id;
	u32 reg0 = io_apic_read(static_cast<unsigned int>(idx), 0);
	int reg_id = static_cast<int>(reg0 >> 24);
	if (!id_in_use(reg_id, idx)) {
		if (ioapic_verbosity)
			pr_info("IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx, reg_id, id);
		return reg_id;
	}
	int fresh = 0;
	while (fresh < 256 && id_in_use(fresh, idx))
		fresh++;
	BUG_ON(fresh >= 256);
	io_apic_write(static_cast<unsigned int>(idx), 0, (reg0 & 0x00ffffff) | (static_cast<u32>(fresh) << 24));
	if (static_cast<int>(io_apic_read(static_cast<unsigned int>(idx), 0) >> 24) != fresh)
		panic("IOAPIC[%d]: Unable to change apic_id!\n", idx);
	return fresh;
}

// Creates the domain of an IO-APIC registered after the interrupt set-up ran.
int ioapic_late_domain(int idx);
extern bool ioapic_initialized;

int ioapic_register(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg* cfg)
{
	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].address == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, i);
			return -EEXIST;
		}
	int idx = 0;
	while (idx < static_cast<int>(MAX_IO_APICS) && ioapics[idx].nr_registers)
		idx++;
	if (idx == static_cast<int>(MAX_IO_APICS)) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, MAX_IO_APICS);
		return -ENOSPC;
	}

	ioapic* io = &ioapics[idx];
	io->type = 2;
	io->address = address;
	io->flags = 1;
	ioapic_hw->map(static_cast<unsigned int>(idx), address);
	u32 r0 = io_apic_read(static_cast<unsigned int>(idx), 0);
	u32 r1 = io_apic_read(static_cast<unsigned int>(idx), 1);
	u32 r2 = io_apic_read(static_cast<unsigned int>(idx), 2);
	if (r0 == ~0u && r1 == ~0u && r2 == ~0u) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", address);
		ioapic_hw->unmap(static_cast<unsigned int>(idx));
		*io = ioapic{};
		return -ENODEV;
	}

	int max_entry = static_cast<int>((r1 >> 16) & 0xff);
	u32 gsi_end = gsi_base + static_cast<u32>(max_entry);
	for (int i = 0; i < nr_ioapics; i++) {
		if (!ioapics[i].nr_registers || i == idx)
			continue;
		if (gsi_base <= ioapics[i].gsi_end && gsi_end >= ioapics[i].gsi_base) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base, gsi_end,
				ioapics[i].gsi_base, ioapics[i].gsi_end);
			ioapic_hw->unmap(static_cast<unsigned int>(idx));
			*io = ioapic{};
			return -ENOSPC;
		}
	}

	// The slot counts as taken from here on; the ID check needs it
	// excluded from its own comparison.
	io->apicid = static_cast<u8>(ioapic_unique_id(idx, id));
	io->version = static_cast<u8>(r1 & 0xff);
	io->gsi_base = gsi_base;
	io->gsi_end = gsi_end;
	io->irqdomain_cfg = *cfg;
	io->nr_registers = max_entry + 1;

	if (ioapic_initialized) {
		int err = ioapic_late_domain(idx);
		if (err) {
			ioapic_hw->unmap(static_cast<unsigned int>(idx));
			*io = ioapic{};
			return err;
		}
	}

	if (gsi_end >= gsi_top)
		gsi_top = gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, io->apicid, io->version,
		address, gsi_base, gsi_end);
	return 0;
}

int dynirq_lower_bound(int from)
{
	if (ioapic_dynirq_first)
		return ioapic_dynirq_first;
	if (gsi_top)
		return static_cast<int>(gsi_top);
	return from;
}

// --- Entry composition ----------------------------------------------------------

u64 ioapic_entry_from_msi(u32 address_lo, u32 data, bool level, bool active_low, bool masked)
{
	u64 e = data & IO_APIC_VECTOR_MASK;
	e |= static_cast<u64>((data >> 8) & 7) << IO_APIC_DELIVERY_SHIFT;
	if (address_lo & (1u << 2))
		e |= IO_APIC_DEST_LOGICAL;
	if (address_lo & (1u << 4))
		e |= IO_APIC_REMAPPED;
	// Address bits 5-19 (extended destination bits 8-14 and the
	// destination bits 0-7) land in entry bits 49-63.
	e |= static_cast<u64>((address_lo >> 5) & 0x7fff) << IO_APIC_VIRT_DEST_SHIFT;
	if (active_low)
		e |= IO_APIC_ACTIVE_LOW;
	if (level)
		e |= IO_APIC_LEVEL;
	if (masked)
		e |= IO_APIC_MASKED;
	return e;
}

} // namespace tarvo
