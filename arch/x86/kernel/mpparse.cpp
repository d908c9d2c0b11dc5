// The MP configuration table: used when ACPI gives no MADT ("acpi=off", or
// firmware without one). The floating pointer is found by scanning low
// memory; its configuration table, or a built-in default configuration,
// registers the processors, the buses, the IO-APICs and the interrupt
// wiring. Every entry is bounded by the table's own length.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/topology_reg.h>
#include <tarvo/errno.h>
#include <tarvo/hexdump.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

bool mp_found;
u64 mp_fptr_phys;
unsigned int mp_processor_count;
bool mp_irq_seen;

void mp_state_reset()
{
	mp_found = false;
	mp_fptr_phys = 0;
	mp_processor_count = 0;
	mp_irq_seen = false;
}

u8 mp_checksum(const void* bytes, size_t len)
{
	const u8* b = static_cast<const u8*>(bytes);
	u8 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum = static_cast<u8>(sum + b[i]);
	return sum;
}

bool mpf_valid(const mpf_intel* p)
{
	return !memcmp(p->signature, "_MP_", 4) && p->length == 1 && !mp_checksum(p, 16) &&
	       (p->specification == 1 || p->specification == 4);
}

int mp_table_check(const mpc_table* mpc)
{
	if (memcmp(mpc->signature, "PCMP", 4)) {
		pr_err("MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0], mpc->signature[1], mpc->signature[2],
		       mpc->signature[3]);
		return -EINVAL;
	}
	if (mp_checksum(mpc, mpc->length)) {
		pr_err("MPTABLE: checksum error!\n");
		return -EINVAL;
	}
	if (mpc->spec != 1 && mpc->spec != 4) {
		pr_err("MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return -EINVAL;
	}
	if (!mpc->lapic) {
		pr_err("MPTABLE: null local APIC address!\n");
		return -EINVAL;
	}
	char oem[9] = {}, product[13] = {};
	memcpy(oem, mpc->oem, 8);
	memcpy(product, mpc->productid, 12);
	pr_info("MPTABLE: OEM ID: %s\n", oem);
	pr_info("MPTABLE: Product ID: %s\n", product);
	pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 0;
}

static void mp_processor(const mpc_cpu* m)
{
	bool enabled = m->cpuflag & CPU_ENABLED;
	topo_register_cpu_apic(m->apicid, ~0u, enabled);
	if (!enabled)
		return;
	pr_info("Processor #%d%s\n", m->apicid, (m->cpuflag & CPU_BOOTPROCESSOR) ? " (Bootup-CPU)" : "");
	mp_processor_count++;
}

static void mp_bus(const mpc_bus* m)
{
	char name[7] = {};
	memcpy(name, m->bustype, 6);
	for (int i = 5; i >= 0 && name[i] == ' '; i--)
		name[i] = 0;
	if (apic_verbosity)
		pr_info("Bus #%d is %s\n", m->busid, name);
	mp_bus_mark_not_pci(m->busid, true);
	if (!strcmp(name, "ISA"))
		return;
	if (!strcmp(name, "PCI"))
		mp_bus_mark_not_pci(m->busid, false);
	else
		pr_warn("Unknown bustype %s - ignoring\n", name);
}

static void mp_ioapic(const mpc_ioapic* m)
{
	if (!(m->flags & 1))
		return;
	ioapic_domain_cfg cfg = { IOAPIC_DOMAIN_LEGACY, &ioapic_domain_ops };
	(void)ioapic_register(m->apicid, m->apicaddr, gsi_top, &cfg);
}

static void mp_lintsrc(const mpc_intsrc* m)
{
	if (apic_verbosity)
		pr_info("Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n", m->irqtype,
			m->irqflag & MP_IRQPOL_MASK, (m->irqflag & MP_IRQTRIG_MASK) >> 2, m->srcbus, m->srcbusirq,
			m->dstapic, m->dstirq);
}

int mp_table_walk(const mpc_table* mpc, bool early)
{
	if (early) {
		if (!acpi_lapic_found)
			lapic_register_address(mpc->lapic);
		return 0;
	}
	const u8* p = reinterpret_cast<const u8*>(mpc) + sizeof(mpc_table);
	const u8* end = reinterpret_cast<const u8*>(mpc) + mpc->length;
	while (p < end) {
		size_t size = *p == MP_PROCESSOR ? sizeof(mpc_cpu) : 8;
		if (*p <= MP_ENTRY_LINTSRC && p + size > end)
			break; // a truncated last entry: ignore it
		switch (*p) {
		case MP_PROCESSOR:
			if (!acpi_lapic_found)
				mp_processor(reinterpret_cast<const mpc_cpu*>(p));
			break;
		case MP_BUS:
			mp_bus(reinterpret_cast<const mpc_bus*>(p));
			break;
		case MP_IOAPIC:
			if (!acpi_ioapic_found)
				mp_ioapic(reinterpret_cast<const mpc_ioapic*>(p));
			break;
		case MP_ENTRY_INTSRC:
			mp_irq_add(reinterpret_cast<const mp_irq_entry*>(p));
			mp_irq_seen = true;
			break;
		case MP_ENTRY_LINTSRC:
			mp_lintsrc(reinterpret_cast<const mpc_intsrc*>(p));
			break;
		default:
			pr_err("Your mptable is wrong, contact your HW vendor!\n");
			pr_cont("type %x\n", *p);
			print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
			return -EINVAL;
		}
		p += size;
	}
	if (!mp_processor_count && !acpi_lapic_found) {
		pr_err("MPTABLE: no processors registered!\n");
		return -EINVAL;
	}
	return 0;
}

static void intsrc_add(u8 irqtype, u16 flags, u8 bus, u8 irq, u8 pin)
{
	mp_irq_entry m = {};
	m.type = MP_INTSRC;
	m.irqtype = irqtype;
	m.irqflag = flags;
	m.srcbus = bus;
	m.srcbusirq = irq;
	m.dstapic = ioapics[0].apicid;
	m.dstirq = pin;
	mp_irq_add(&m);
}

static bool elcr_usable(u16 elcr)
{
	// IRQs 0, 1, 2 and 13 are always edge-triggered on real chipsets.
	return !(elcr & ((1u << 0) | (1u << 1) | (1u << 2) | (1u << 13)));
}

void mp_default_irqs(int type)
{
	bool use_elcr = false;
	u16 elcr = 0;
	if (type == 5) {
		pr_info("ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		elcr = elcr_read();
		if (!elcr_usable(elcr)) {
			pr_err("ELCR contains invalid data... not using ELCR\n");
		} else {
			pr_info("Using ELCR to identify PCI interrupts\n");
			use_elcr = true;
		}
	}
	for (u8 irq = 0; irq < 16; irq++) {
		if (irq == 2 || (type == 2 && (irq == 0 || irq == 13)))
			continue;
		u16 flags = (use_elcr && (elcr & (1u << irq))) ? 0xd : 0;
		intsrc_add(mp_INT, flags, 0, irq, irq == 0 ? 2 : irq);
	}
	intsrc_add(mp_ExtINT, 0, 0, 0, 0);
	mp_irq_seen = true;
}

void mp_default_buses(int type)
{
	const char* isa = (type == 2 || type == 3 || type == 6) ? "EISA" : "ISA";
	if (type < 1 || type > 7) {
		pr_err("???\nUnknown standard configuration %d\n", type);
		isa = "ISA";
	}
	mpc_bus bus = { MP_BUS, 0, { ' ', ' ', ' ', ' ', ' ', ' ' } };
	memcpy(bus.bustype, isa, strlen(isa));
	mp_bus(&bus);
	if (type > 4) {
		mpc_bus pci = { MP_BUS, 1, { 'P', 'C', 'I', ' ', ' ', ' ' } };
		mp_bus(&pci);
	}
}

void mp_default_config(int type)
{
	mpc_cpu cpu = {};
	cpu.type = MP_PROCESSOR;
	cpu.apicver = type > 4 ? 0x10 : 0x01;
	cpu.cpuflag = CPU_ENABLED;
	for (u8 id = 0; id < 2; id++) {
		cpu.apicid = id;
		if (!acpi_lapic_found)
			mp_processor(&cpu);
	}
	mp_default_buses(type);
	if (!acpi_ioapic_found) {
		mpc_ioapic io = { MP_IOAPIC, 2, static_cast<u8>(type > 4 ? 0x10 : 0x01), 1, 0xfec00000 };
		mp_ioapic(&io);
	}
	mp_default_irqs(type);
}

} // namespace tarvo
