// The interrupt controllers' state in the log ("apic=verbose" or
// "apic=debug"), once start-up is done: each online CPU's local APIC
// ("show_lapic=" limits how many), then every IO-APIC's registers, its
// redirection table and the interrupt-to-pin mappings.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <tarvo/init.h>
#include <tarvo/irqdesc.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

u64 ioapic_read_entry(int apic, int pin);
bool irq_chip_is_ioapic(const irq_chip* chip);
void ioapic_irq_pins(unsigned int irq, void (*fn)(int apic, int pin, void* arg), void* arg);

static unsigned int show_lapic = 1;

static int show_lapic_param(char* value)
{
	if (!value)
		return 0;
	if (!strcmp(value, "all")) {
		show_lapic = 512;
		return 1;
	}
	unsigned int n;
	if (!kstrtouint(value, 0, &n))
		show_lapic = n;
	return 1;
}
__setup("show_lapic=", show_lapic_param);

static void dump_256(const char* name, u32 base)
{
	char line[128];
	int len = scnprintf(line, sizeof(line), "... APIC %s field:", name);
	for (unsigned int i = 0; i < 8; i++)
		len += scnprintf(line + len, sizeof(line) - static_cast<size_t>(len), " %08x", apic_read(base + i * 0x10));
	pr_debug("%s\n", line);
}

static void lapic_dump_this_cpu()
{
	u32 id = apic_read(APIC_ID);
	pr_debug("printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(), apic_read_id());
	pr_debug("... APIC ID:      %08x (%01x)\n", id, apic_read_id());
	pr_debug("... APIC VERSION: %08x\n", apic_read(APIC_LVR));
	pr_debug("... APIC TASKPRI: %08x (%02x)\n", apic_read(APIC_TASKPRI), apic_read(APIC_TASKPRI) & APIC_TPRI_MASK);
	pr_debug("... APIC LDR: %08x\n", apic_read(APIC_LDR));
	pr_debug("... APIC SPIV: %08x\n", apic_read(APIC_SPIV));
	dump_256("ISR", APIC_ISR);
	dump_256("TMR", APIC_TMR);
	dump_256("IRR", APIC_IRR);
	pr_debug("... APIC ESR: %08x\n", apic_read(APIC_ESR));
	pr_debug("... APIC ICR: %08x\n", apic_read(APIC_ICR));
	pr_debug("... APIC ICR2: %08x\n", apic_read(APIC_ICR2));
	pr_debug("... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	pr_debug("... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	pr_debug("... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	pr_debug("... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	pr_debug("... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	pr_debug("... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	pr_debug("... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	pr_debug("... APIC TDCR: %08x\n", apic_read(APIC_TDCR));
}

static void ioapic_dump_table(int apic)
{
	pr_debug("IOAPIC %d:\n", apic);
	for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
		u64 e = ioapic_read_entry(apic, pin);
		char line[256];
		int len = scnprintf(line, sizeof(line), " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", pin,
				    (e & IO_APIC_MASKED) ? "disabled" : "enabled ", (e & IO_APIC_LEVEL) ? "level" : "edge ",
				    (e & IO_APIC_ACTIVE_LOW) ? "low " : "high", static_cast<unsigned int>(e & 0xff),
				    static_cast<int>((e >> 14) & 1), static_cast<int>((e >> 12) & 1));
		(void)len;
		unsigned int mode = static_cast<unsigned int>((e >> 8) & 7);
		if (e & IO_APIC_REMAPPED) {
			unsigned int index = static_cast<unsigned int>((e >> 49) & 0x7fff) | static_cast<unsigned int>((e >> 11) & 1) << 15;
			pr_debug("%s, remapped, I(%04X),  Z(%X)\n", line, index, mode);
		} else {
			pr_debug("%s, %s, D(%02X%02X), M(%1d)\n", line, (e & IO_APIC_DEST_LOGICAL) ? "logical " : "physical",
				 static_cast<unsigned int>((e >> 49) & 0x7f), static_cast<unsigned int>(e >> 56), mode);
		}
	}
}

static void print_pin(int apic, int pin, void*) { pr_cont("-> %d:%d", apic, pin); }

static void ioapic_dump_all()
{
	pr_debug("number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		pr_debug("number of IO-APIC #%d registers: %d.\n", ioapics[i].apicid, ioapics[i].nr_registers);
	pr_info("testing the IO APIC.......................\n");
	for (int i = 0; i < nr_ioapics; i++) {
		u32 r0 = io_apic_read(static_cast<unsigned int>(i), 0);
		u32 r1 = io_apic_read(static_cast<unsigned int>(i), 1);
		u32 version = r1 & 0xff;
		u32 r2 = version > 0x0f ? io_apic_read(static_cast<unsigned int>(i), 2) : 0;
		u32 r3 = version > 0x1f ? io_apic_read(static_cast<unsigned int>(i), 3) : 0;
		pr_debug("IO APIC #%d......\n", ioapics[i].apicid);
		pr_debug(".... register #00: %08X\n", r0);
		pr_debug(".......    : physical APIC id: %02X\n", r0 >> 24);
		pr_debug(".......    : Delivery Type: %X\n", (r0 >> 15) & 1);
		pr_debug(".......    : LTS          : %X\n", (r0 >> 14) & 1);
		pr_debug(".... register #01: %08X\n", r1);
		pr_debug(".......     : max redirection entries: %02X\n", (r1 >> 16) & 0xff);
		pr_debug(".......     : PRQ implemented: %X\n", (r1 >> 15) & 1);
		pr_debug(".......     : IO APIC version: %02X\n", version);
		if (version > 0x0f && r2 != r1) {
			pr_debug(".... register #02: %08X\n", r2);
			pr_debug(".......     : arbitration: %02X\n", (r2 >> 24) & 0xf);
		}
		if (version > 0x1f && r3 != r1 && r3 != r2) {
			pr_debug(".... register #03: %08X\n", r3);
			pr_debug(".......     : Boot DT    : %X\n", r3 & 1);
		}
		pr_debug(".... IRQ redirection table:\n");
		ioapic_dump_table(i);
	}
	pr_debug("IRQ to pin mappings:\n");
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		if (!irq_chip_is_ioapic(irq_desc_get_chip(desc)))
			continue;
		pr_debug("IRQ%d ", irq);
		ioapic_irq_pins(irq, print_pin, nullptr);
		pr_cont("\n");
	}
	pr_info(".................................... done.\n");
}

static int lapic_dump_all()
{
	if (!apic_verbosity)
		return 0;
	if (nr_legacy_irqs()) {
		// Read but not printed: the 8259's registers and the edge/level mask.
		(void)inb(PIC_MASTER_IMR);
		(void)inb(PIC_SLAVE_IMR);
		(void)elcr_read();
	}
	if (!apic_is_disabled && (boot_cpu_has(X86_FEATURE_APIC) || smp_found_config)) {
		unsigned int shown = 0, cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			if (shown++ >= show_lapic)
				break;
			// Only the running CPU until cross-CPU calls exist.
			if (cpu == smp_processor_id())
				lapic_dump_this_cpu();
		}
		ioapic_dump_all();
	}
	return 0;
}
late_initcall(lapic_dump_all);

} // namespace tarvo
