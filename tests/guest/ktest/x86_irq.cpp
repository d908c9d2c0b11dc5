// Interrupt delivery in the running kernel: the serial line's receive
// interrupt through the IO-APIC, an MSI from QEMU's "edu" device, a
// stuck level line that the spurious detection turns off, spurious and
// unhandled vectors, and the kernel's view of the controllers printed for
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

bool edu_find(edu_dev* d)
{
	for (u8 slot = 0; slot < 32; slot++) {
		u32 id = read_pci_config(0, slot, 0, 0);
		if ((id & 0xffff) != EDU_VENDOR || (id >> 16) != EDU_DEVICE)
			continue;
		d->slot = slot;
		d->bar = read_pci_config(0, slot, 0, 0x10) & ~0xfu;
		d->regs = static_cast<volatile u32*>(early_ioremap_io(d->bar, 0x1000));
		// Memory space and bus mastering (an MSI is a memory write).
		write_pci_config_16(0, slot, 0, 0x04, static_cast<u16>(read_pci_config_16(0, slot, 0, 0x04) | 0x6));
		return d->regs != nullptr;
	}
	return false;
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

edu_dev edu;
unsigned int edu_msi_count;

irq_result_t edu_msi_handler(unsigned int, void*)
{
	u32 status = edu.regs[EDU_STATUS / 4];
	edu.regs[EDU_ACK / 4] = status;
	edu_msi_count++;
	return IRQ_HANDLED;
}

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

	int virq = ktest::vector_irq_request(X86_IRQ_ALLOC_TYPE_PCI_MSI, edu_msi_handler, "edu-msi", &edu);
	KEXPECT(virq > 0);
	if (virq <= 0)
		return;

	msi_msg msg;
	KEXPECT(irq_compose_msi_message(irq_get_irq_data(static_cast<unsigned int>(virq)), &msg) == 0);
	irq_cfg* cfg = irq_cfg_of(static_cast<unsigned int>(virq));
	KEXPECT(cfg && cfg->vector >= FIRST_EXTERNAL_VECTOR && cfg->vector < FIRST_SYSTEM_VECTOR);
	KEXPECT(msg.address_lo == (0xfee00000u | (cfg->dest_apicid << 12)));
	KEXPECT(msg.data == cfg->vector);

	u16 ctrl = read_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2));
	bool is64 = ctrl & 0x80;
	write_cfg32(edu.slot, static_cast<u8>(msi + 4), msg.address_lo);
	if (is64)
		write_cfg32(edu.slot, static_cast<u8>(msi + 8), msg.address_hi);
	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + (is64 ? 12 : 8)), static_cast<u16>(msg.data));
	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2), static_cast<u16>((ctrl & ~0x70) | 0x1));

	edu_msi_count = 0;
	edu.regs[EDU_RAISE / 4] = 0x1;
	KEXPECT(wait_for([] { return edu_msi_count >= 1; }, 10));
	edu.regs[EDU_RAISE / 4] = 0x2;
	KEXPECT(wait_for([] { return edu_msi_count >= 2; }, 10));
	pr_info("x86_irq_msi_edu: %u interrupts on irq %d, vector 0x%02x\n", edu_msi_count, virq, cfg->vector);

	write_pci_config_16(0, edu.slot, 0, static_cast<u8>(msi + 2), static_cast<u16>(ctrl & ~0x1));
	ktest::vector_irq_release(virq, &edu);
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
