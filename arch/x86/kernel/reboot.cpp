// The machine side of restart, halt and power-off on a PC.
//
// Restart tries the keyboard controller's reset line, then the PCI reset
// control register at 0xcf9, then a triple fault; one of them resets
// every PC (and ends QEMU when it runs with -no-reboot).
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

constexpr u16 KBD_STATUS_PORT = 0x64;
constexpr u8 KBD_STATUS_INPUT_FULL = 0x02;
constexpr u8 KBD_CMD_PULSE_RESET = 0xfe;
constexpr u16 PCI_RESET_CONTROL = 0xcf9;
constexpr u8 RESET_CPU = 0x04;
constexpr u8 RESET_SYSTEM = 0x02;

// Waits, boundedly, until the keyboard controller takes a command.
void kbd_wait()
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBD_STATUS_PORT) & KBD_STATUS_INPUT_FULL))
			return;
		cpu_relax();
	}
}

void short_pause()
{
	for (int i = 0; i < 100000; i++)
		cpu_relax();
}

[[noreturn]] void stop_this_cpu()
{
	for (;;)
		asm volatile("cli; hlt");
}

[[noreturn]] void triple_fault()
{
	desc_ptr empty{ 0, 0 };
	load_idt(&empty);
	asm volatile("int3");
	stop_this_cpu();
}

// The orderly part of going down: this CPU alone runs, with its local
// APIC quiet.
void machine_shutdown()
{
	local_irq_disable();
	smp_stop_others(true);
	lapic_shutdown();
}

} // namespace

void machine_emergency_restart()
{
	asm volatile("cli");
	for (int i = 0; i < 10; i++) {
		kbd_wait();
		outb(KBD_CMD_PULSE_RESET, KBD_STATUS_PORT);
		short_pause();
	}
	u8 control = inb(PCI_RESET_CONTROL) & static_cast<u8>(~(RESET_CPU | RESET_SYSTEM));
	outb(control | RESET_SYSTEM, PCI_RESET_CONTROL);
	short_pause();
	outb(control | RESET_SYSTEM | RESET_CPU, PCI_RESET_CONTROL);
	short_pause();
	triple_fault();
}

void machine_restart(const char*)
{
	pr_notice("reboot: machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	machine_emergency_restart();
}

void machine_halt()
{
	machine_shutdown();
	stop_this_cpu();
}

void machine_power_off()
{
	if (pm_power_off) {
		if (!reboot_force)
			machine_shutdown();
		pm_power_off();
	}
	stop_this_cpu();
}

} // namespace tarvo
