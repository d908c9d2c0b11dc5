// Interrupt delivery in the running kernel: the serial line's receive
// interrupt through the IO-APIC, an MSI from QEMU's "edu" device, an MSI-X
// interrupt from its 82574 network card, a stuck level line that the
// spurious detection turns off, spurious and unhandled vectors, and the kernel's view of the controllers printed for
// the harness to compare with QEMU's monitor.
#include <asm/apic.h>
#include <asm/early_ioremap.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq_stats.h>
#include <asm/pci-direct.h>
#include <asm/tsc.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/irqflags.h>
#include <tarvo/msi.h>
#include <tarvo/seq_buf.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "x86_irq_util.h"

namespace tarvo {

u64 ioapic_read_entry(int apic, int pin);
// The spurious detection's settings.
extern int irq_fixup_mode;
extern bool irq_debug_off;

namespace {

// Spins with interrupts on (no tick may be running to end a halt) until
// done() or about `seconds` of TSC time
// (the TSC runs at some GHz under emulation; 3e9 cycles per second is a
// generous bound either way).
template <typename F>
bool wait_for(F done, unsigned int seconds)
{
	u64 start = rdtsc();
	local_irq_enable();
	while (!done()) {
		if (rdtsc() - start > 3000000000ULL * seconds)
			return false;
		asm volatile("pause");
	}
	return true;
}

// --- Serial receive through the IO-APIC -------------------------------------------------

constexpr u16 COM1 = 0x3f8;
char serial_received[32];
unsigned int serial_count;

irq_result_t serial_rx(unsigned int, void*)
{
	bool any = false;
	while (inb(COM1 + 5) & 0x01) {
		u8 c = inb(COM1);
		if (serial_count < sizeof(serial_received) - 1)
			serial_received[serial_count++] = static_cast<char>(c);
		any = true;
	}
	return any ? IRQ_HANDLED : IRQ_NONE;
}

// The harness writes "tarvo-irq" to the serial line once "ready" appears.
KTEST(x86_irq_serial_rx)
{
	serial_count = 0;
	int err = request_irq(4, serial_rx, 0, "serial-test", &serial_count);
	KEXPECT(err == 0);
	if (err)
		return;
	outb(0x01, COM1 + 1);                                  // receive-data interrupt
	outb(static_cast<u8>(inb(COM1 + 4) | 0x08), COM1 + 4); // OUT2 gates the line on PCs
	pr_info("x86_irq_serial_rx: ready\n");
	bool got = wait_for([] { return serial_count >= 9; }, 20);
	outb(0x00, COM1 + 1);
	free_irq(4, &serial_count);
	KEXPECT(got);
	KEXPECT(!strncmp(serial_received, "tarvo-irq", 9));
	pr_info("x86_irq_serial_rx: received %u bytes through IRQ 4 (%s)\n", serial_count,
		irq_get_irq_data(4)->chip->name);
}

// --- The edu device: MSI, and INTx as a stuck line ----------------------------------------

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_STATUS = 0x24, EDU_RAISE = 0x60, EDU_ACK = 0x64;

struct edu_dev {
	u8 slot;
	u32 bar;
	volatile u32* regs;
};

// The slot of the first device on bus 0 with these identifiers, its
// memory space and bus mastering (an MSI is a memory write) turned on.
bool pci_find_device(u16 vendor, u16 device, u8* slot_out)
{
	for (u8 slot = 0; slot < 32; slot++) {
		u32 id = read_pci_config(0, slot, 0, 0);
		if ((id & 0xffff) != vendor || (id >> 16) != device)
			continue;
		write_pci_config_16(0, slot, 0, 0x04, static_cast<u16>(read_pci_config_16(0, slot, 0, 0x04) | 0x6));
		*slot_out = slot;
		return true;
	}
	return false;
}

bool edu_find(edu_dev* d)
{
	if (!pci_find_device(EDU_VENDOR, EDU_DEVICE, &d->slot))
		return false;
	d->bar = read_pci_config(0, d->slot, 0, 0x10) & ~0xfu;
	d->regs = static_cast<volatile u32*>(early_ioremap_io(d->bar, 0x1000));
	return d->regs != nullptr;
}

u8 pci_find_cap(u8 slot, u8 cap)
{
	u8 pos = static_cast<u8>(read_pci_config(0, slot, 0, 0x34) & 0xfc);
	for (int n = 0; pos && n < 48; n++) {
		u32 v = read_pci_config(0, slot, 0, pos);
		if ((v & 0xff) == cap)
			return pos;
		pos = static_cast<u8>((v >> 8) & 0xfc);
	}
	return 0;
}

void write_cfg32(u8 slot, u8 off, u32 v)
{
	write_pci_config_16(0, slot, 0, off, static_cast<u16>(v));
	write_pci_config_16(0, slot, 0, static_cast<u8>(off + 2), static_cast<u16>(v >> 16));
}

// A device interrupt acknowledged by writing the cause register's value
// to the acknowledge register, counted.
struct cause_ack {
	volatile u32* regs;
	unsigned int cause, ack; // register offsets
	unsigned int count;
};

irq_result_t cause_ack_handler(unsigned int, void* dev)
{
	cause_ack* c = static_cast<cause_ack*>(dev);
	c->regs[c->ack / 4] = c->regs[c->cause / 4];
	c->count++;
	return IRQ_HANDLED;
}

// An interrupt of the vector domain for a message-signalled device, its
// handler requested, and the message for it, checked against the vector
// and target it was given. The interrupt number, or not above 0.
int msi_irq_request(u32 type, const char* name, cause_ack* dev, msi_msg* msg, irq_cfg** cfg_out)
{
	int virq = ktest::vector_irq_request(type, cause_ack_handler, name, dev);
	KEXPECT(virq > 0);
	if (virq <= 0)
		return virq;
	KEXPECT(irq_compose_msi_message(irq_get_irq_data(static_cast<unsigned int>(virq)), msg) == 0);
	irq_cfg* cfg = irq_cfg_of(static_cast<unsigned int>(virq));
	KEXPECT(cfg && cfg->vector >= FIRST_EXTERNAL_VECTOR && cfg->vector < FIRST_SYSTEM_VECTOR);
	KEXPECT(msg->address_lo == (0xfee00000u | (cfg->dest_apicid << 12)));
	KEXPECT(msg->data == cfg->vector);
	*cfg_out = cfg;
	return virq;
}

edu_dev edu;
cause_ack edu_msi{ nullptr, EDU_STATUS, EDU_ACK, 0 };

// "-device edu": an interrupt of the vector domain, its message written
// into the device's MSI capability, raised by the device.
KTEST(x86_irq_msi_edu)
{
	KEXPECT(edu_find(&edu));
	if (!edu.regs)
		return;
	u8 msi = pci_find_cap(edu.slot, 0x05);
	KEXPECT(msi != 0);
	if (!msi)
		return;

	msi_msg msg;
	irq_cfg* cfg;
	int virq = msi_irq_request(X86_IRQ_ALLOC_TYPE_PCI_MSI, "edu-msi", &edu_msi, &msg, &cfg);
	if (virq <= 0)
		return;

	u16 ctrl = read_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2));
	bool is64 = ctrl & 0x80;
	write_cfg32(edu.slot, static_cast<u8>(msi + 4), msg.address_lo);
	if (is64)
		write_cfg32(edu.slot, static_cast<u8>(msi + 8), msg.address_hi);
	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + (is64 ? 12 : 8)), static_cast<u16>(msg.data));
	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2), static_cast<u16>((ctrl & ~0x70) | 0x1));

	edu_msi.regs = edu.regs;
	edu_msi.count = 0;
	edu.regs[EDU_RAISE / 4] = 0x1;
	KEXPECT(wait_for([] { return edu_msi.count >= 1; }, 10));
	edu.regs[EDU_RAISE / 4] = 0x2;
	KEXPECT(wait_for([] { return edu_msi.count >= 2; }, 10));
	pr_info("x86_irq_msi_edu: %u interrupts on irq %d, vector 0x%02x\n", edu_msi.count, virq, cfg->vector);

	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2), static_cast<u16>(ctrl & ~0x1));
	ktest::vector_irq_release(virq, &edu_msi);
}

// --- An MSI-X device: QEMU's 82574 network card ("-device e1000e") ---------------------

constexpr u16 E1000E_VENDOR = 0x8086, E1000E_DEVICE = 0x10d3;
// Registers: interrupt cause read (write 1 to clear), cause set, mask set
// and clear, and the allocation of causes to MSI-X entries.
constexpr unsigned int E1000_ICR = 0xc0, E1000_ICS = 0xc8, E1000_IMS = 0xd0, E1000_IMC = 0xd8, E1000_IVAR = 0xe4;
constexpr u32 E1000_ICR_LSC = 1u << 2, E1000_ICR_OTHER = 1u << 24;
// The "other causes" go to MSI-X entry 0 (entry number, valid bit).
constexpr u32 E1000_IVAR_OTHER_ENTRY0 = (0x8u) << 16;

constexpr u8 PCI_CAP_MSIX = 0x11;
constexpr u16 MSIX_ENABLE = 0x8000, MSIX_FUNCTION_MASK = 0x4000;
// One table entry: address low, address high, data, vector control.
constexpr unsigned int MSIX_ENTRY_WORDS = 4;
constexpr u32 MSIX_ENTRY_MASKED = 0x1;

struct msix_dev {
	u8 slot;
	volatile u32* regs;  // the first page of the register BAR
	volatile u32* table; // the MSI-X table
	volatile u32* pba;   // its pending bits
	u8 cap;
};

msix_dev nic;
cause_ack nic_msix{ nullptr, E1000_ICR, E1000_ICR, 0 };

// Maps a page of a structure the capability places (offset and BAR in
// one word).
volatile u32* msix_map(u8 slot, u8 at)
{
	u32 place = read_pci_config(0, slot, 0, at);
	u32 bar = read_pci_config(0, slot, 0, static_cast<u8>(0x10 + 4 * (place & 0x7))) & ~0xfu;
	return static_cast<volatile u32*>(early_ioremap_io(bar + (place & ~0x7u), 0x1000));
}

// Maps the register page, the MSI-X table and the pending bits.
bool nic_map(msix_dev* d)
{
	d->cap = pci_find_cap(d->slot, PCI_CAP_MSIX);
	if (!d->cap)
		return false;
	u32 regs_bar = read_pci_config(0, d->slot, 0, 0x10) & ~0xfu;
	d->regs = static_cast<volatile u32*>(early_ioremap_io(regs_bar, 0x1000));
	d->table = msix_map(d->slot, static_cast<u8>(d->cap + 4));
	d->pba = msix_map(d->slot, static_cast<u8>(d->cap + 8));
	return d->regs && d->table && d->pba;
}

// The card raises its "other" cause (a link change set by software) as
// MSI-X entry 0; an interrupt of the vector domain, its message written
// into that entry; the entry's mask holds it pending.
KTEST(x86_irq_msix_e1000e)
{
	bool found = pci_find_device(E1000E_VENDOR, E1000E_DEVICE, &nic.slot);
	KEXPECT(found);
	if (!found)
		return;
	KEXPECT(nic_map(&nic));
	if (!nic.regs || !nic.table)
		return;

	msi_msg msg;
	irq_cfg* cfg;
	int virq = msi_irq_request(X86_IRQ_ALLOC_TYPE_PCI_MSIX, "e1000e-msix", &nic_msix, &msg, &cfg);
	if (virq <= 0)
		return;

	// Enabled with the function masked, the entry written and unmasked,
	// then the function unmasked.
	u8 ctrl_at = static_cast<u8>(nic.cap + 2);
	u16 ctrl = read_pci_config_16(0, nic.slot, 0, ctrl_at);
	write_pci_config_16(0, nic.slot, 0, ctrl_at, static_cast<u16>(ctrl | MSIX_ENABLE | MSIX_FUNCTION_MASK));
	nic.table[0] = msg.address_lo;
	nic.table[1] = msg.address_hi;
	nic.table[2] = msg.data;
	nic.table[3] = 0;
	write_pci_config_16(0, nic.slot, 0, ctrl_at, static_cast<u16>((ctrl | MSIX_ENABLE) & ~MSIX_FUNCTION_MASK));

	nic.regs[E1000_IVAR / 4] = E1000_IVAR_OTHER_ENTRY0;
	nic.regs[E1000_IMS / 4] = E1000_ICR_LSC | E1000_ICR_OTHER;
	nic_msix.regs = nic.regs;
	nic_msix.count = 0;
	nic.regs[E1000_ICS / 4] = E1000_ICR_LSC;
	KEXPECT(wait_for([] { return nic_msix.count >= 1; }, 10));
	// A masked entry holds the message back as a pending bit; unmasked,
	// it is sent.
	nic.table[MSIX_ENTRY_WORDS - 1] = MSIX_ENTRY_MASKED;
	nic.regs[E1000_ICS / 4] = E1000_ICR_LSC;
	KEXPECT(!wait_for([] { return nic_msix.count >= 2; }, 1));
	KEXPECT(nic.pba[0] & 0x1);
	nic.table[MSIX_ENTRY_WORDS - 1] = 0;
	KEXPECT(wait_for([] { return nic_msix.count >= 2; }, 10));
	KEXPECT(!(nic.pba[0] & 0x1));
	pr_info("x86_irq_msix_e1000e: %u interrupts on irq %d, vector 0x%02x, through MSI-X entry 0\n",
		nic_msix.count, virq, cfg->vector);

	nic.regs[E1000_IMC / 4] = ~0u;
	nic.table[MSIX_ENTRY_WORDS - 1] = MSIX_ENTRY_MASKED;
	write_pci_config_16(0, nic.slot, 0, ctrl_at, static_cast<u16>(ctrl & ~MSIX_ENABLE));
	ktest::vector_irq_release(virq, &nic_msix);
}

irq_result_t nobody_cares(unsigned int, void*) { return IRQ_NONE; }

// The edu device's INTx, raised and never acknowledged: a level line that
// stays asserted with no handler claiming it. The spurious detection turns
// it off after 99,900 of 100,000 interrupts went unhandled.
KTEST(x86_irq_stuck_line)
{
	KEXPECT(edu_find(&edu));
	if (!edu.regs)
		return;
	unsigned int line = read_pci_config(0, edu.slot, 0, 0x3c) & 0xff;
	KEXPECT(line > 0 && line < 16);
	irq_data* d = irq_get_irq_data(line);
	KEXPECT(d != nullptr);
	if (!d)
		return;
	pr_info("x86_irq_stuck_line: INTx on irq %u (%s)\n", line, d->chip->name);
	KEXPECT(request_irq(line, nobody_cares, IRQ_REQ_SHARED, "stuck-test", &edu) == 0);
	edu.regs[EDU_RAISE / 4] = 0x4;
	bool off = wait_for([line] { return irq_state_test(irq_get_irq_data(line), IRQ_STATE_DISABLED); }, 60);
	KEXPECT(off);
	edu.regs[EDU_ACK / 4] = edu.regs[EDU_STATUS / 4];
	free_irq(line, &edu);
}

// The spurious-detection settings as the command line left them, and
// whether a line requested now is checked.
KTEST(x86_irq_spurious_settings)
{
	KEXPECT(edu_find(&edu));
	if (!edu.regs)
		return;
	unsigned int line = read_pci_config(0, edu.slot, 0, 0x3c) & 0xff;
	KEXPECT(request_irq(line, nobody_cares, IRQ_REQ_SHARED, "settings-test", &edu) == 0);
	bool checked = !(irq_desc_lookup(line)->status & IRQ_NO_SPURIOUS_CHECK);
	free_irq(line, &edu);
	pr_info("x86_irq_spurious_settings: fixup mode %d, lockup detection %s, a requested line %s\n", irq_fixup_mode,
		irq_debug_off ? "off" : "on", checked ? "checked" : "not checked");
	KEXPECT(checked == !irq_debug_off);
}

// --- Spurious and unhandled vectors ------------------------------------------------------------

KTEST(x86_irq_spurious_vectors)
{
	unsigned int before = this_cpu_var(irq_stat).irq_spurious_count;
	local_irq_disable();
	// The spurious vector itself, then a system vector without a handler.
	apic_calls.send_IPI_self(SPURIOUS_APIC_VECTOR);
	apic_calls.send_IPI_self(MANAGED_IRQ_SHUTDOWN_VECTOR);
	// A device vector nothing owns.
	apic_calls.send_IPI_self(0xe0);
	KEXPECT(this_cpu_var(vector_irq)[0xe0] == VECTOR_UNUSED);
	local_irq_enable();
	for (int i = 0; i < 1000; i++)
		asm volatile("pause");
	KEXPECT(this_cpu_var(irq_stat).irq_spurious_count == before + 2);
	// Every vector was acknowledged: nothing stays in service.
	for (unsigned int i = 0; i < 8; i++)
		KEXPECT(apic_read(APIC_ISR + i * 0x10) == 0);
}

// --- The kernel's view, for the monitor comparison ----------------------------------------------

KTEST(x86_irq_view)
{
	// One line in use, so that a pin carries a vector and is unmasked.
	KEXPECT(request_irq(4, serial_rx, 0, "serial-view", &serial_count) == 0);
	pr_info("irqview: lapic id=%08x tpr=%08x svr=%08x lvt0=%08x lvt1=%08x lvtt=%08x lvterr=%08x\n",
		apic_read(APIC_ID), apic_read(APIC_TASKPRI), apic_read(APIC_SPIV), apic_read(APIC_LVT0),
		apic_read(APIC_LVT1), apic_read(APIC_LVTT), apic_read(APIC_LVTERR));
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			pr_info("irqview: ioapic %d pin %02d %016llx\n", apic, pin,
				static_cast<unsigned long long>(ioapic_read_entry(apic, pin)));
	pr_info("irqview: pic imr=%02x%02x\n", inb(PIC_SLAVE_IMR), inb(PIC_MASTER_IMR));
	pr_info("irqview: ready\n");
	// The harness reads the monitor now and stops the machine.
	wait_for([] { return false; }, 120);
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// --- Entry cost, for the benchmark under "-icount" ----------------------------------------

unsigned int bench_count;

irq_result_t bench_handler(unsigned int, void*)
{
	bench_count++;
	return IRQ_HANDLED;
}

// A self-IPI to a device vector and the wait for its handler, against the
// same loop calling the handler directly. Under "-icount shift=0" the TSC
// counts instructions, so the difference per round is what the interrupt
// adds: the send, the entry, the vector look-up and flow handler, the exit.
KTEST(x86_irq_bench)
{
	constexpr unsigned int ROUNDS = 2000;
	int virq = ktest::vector_irq_request(0, bench_handler, "bench", &bench_count);
	KEXPECT(virq > 0);
	if (virq <= 0)
		return;
	unsigned int vector = irq_cfg_of(static_cast<unsigned int>(virq))->vector;
	local_irq_enable();

	u64 t0 = rdtsc();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned int before = bench_count;
		apic_calls.send_IPI_self(vector);
		while (READ_ONCE(bench_count) == before)
			asm volatile("pause");
	}
	u64 t1 = rdtsc();
	irq_handler_t volatile direct = bench_handler;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned int before = bench_count;
		direct(0, &bench_count);
		while (READ_ONCE(bench_count) == before)
			asm volatile("pause");
	}
	u64 t2 = rdtsc();
	KEXPECT(bench_count == 2 * ROUNDS);
	pr_info("irqbench: rounds=%u interrupt=%llu direct=%llu per_round=%llu\n", ROUNDS,
		static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
		static_cast<unsigned long long>((t1 - t0 - (t2 - t1)) / ROUNDS));
	ktest::vector_irq_release(virq, &bench_count);
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// --- The architecture's rows of the interrupts listing -------------------------------------

KTEST(x86_irq_stats_rows)
{
	static char text[4096];
	seq_buf s;
	seq_buf_init(&s, text, sizeof(text));
	arch_show_interrupts(&s, 3);
	text[seq_buf_used(&s)] = 0;
	// The label right-aligned to the width, one column per online CPU.
	KEXPECT(strstr(text, "LOC: "));
	KEXPECT(strstr(text, "  Local timer interrupts\n"));
	KEXPECT(strstr(text, "SPU: "));
	KEXPECT(strstr(text, "RTR: "));
	KEXPECT(!strstr(text, "PLT:")); // no platform IPI callback installed
	KEXPECT(!strstr(text, "HYP:"));
	KEXPECT(strstr(text, "ERR: "));
	KEXPECT(strstr(text, "MIS: "));
	KEXPECT(!strncmp(text, "NMI: ", 5));

	seq_buf_init(&s, text, sizeof(text));
	arch_show_interrupts(&s, 4);
	text[seq_buf_used(&s)] = 0;
	KEXPECT(!strncmp(text, " NMI: ", 6));

	// The per-CPU total leaves out TLB shootdowns and deferred errors.
	irq_cpu_stats& st = this_cpu_var(irq_stat);
	u64 before = arch_irq_stat_cpu(0);
	st.irq_tlb_count += 5;
	st.irq_deferred_error_count += 7;
	KEXPECT(arch_irq_stat_cpu(0) == before);
	st.irq_call_count += 3;
	KEXPECT(arch_irq_stat_cpu(0) == before + 3);
	st.irq_tlb_count -= 5;
	st.irq_deferred_error_count -= 7;
	st.irq_call_count -= 3;
	pr_info("x86_irq_stats_rows:\n%s", text);
}

} // namespace
} // namespace tarvo
