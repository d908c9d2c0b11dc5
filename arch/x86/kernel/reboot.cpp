// The machine side of restart, halt and power-off on a PC.
//
// Going down in order stops the other CPUs and puts the interrupt
// controllers back the way the firmware left them. A reset then tries the
// methods in turn, starting with the chosen one ("reboot="), each naming
// the next should it return; under QEMU with -no-reboot any reset ends
// the run.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hpet.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <tarvo/delay.h>
#include <tarvo/irqflags.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/smp.h>

namespace tarvo {

// Port 0xcf9 may reset the machine (set by method 'p' or a chipset quirk).
bool cf9_port_safe;

namespace {

constexpr u16 KBD_STATUS_PORT = 0x64;
constexpr u8 KBD_STATUS_INPUT_FULL = 0x02;
constexpr u8 KBD_CMD_PULSE_RESET = 0xfe;
constexpr u16 PCI_RESET_CONTROL = 0xcf9;
constexpr u8 RESET_SYSTEM = 0x02;
constexpr u8 RESET_CPU = 0x04;
constexpr u8 RESET_FULL = 0x08;
constexpr phys_addr_t BIOS_RESET_FLAG = 0x472;
constexpr u16 BIOS_WARM_RESET = 0x1234;

// Waits, boundedly, until the keyboard controller takes a command.
void kbd_wait()
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBD_STATUS_PORT) & KBD_STATUS_INPUT_FULL))
			return;
		udelay(2);
	}
}

void kbd_reset()
{
	for (int i = 0; i < 10; i++) {
		kbd_wait();
		udelay(50);
		outb(KBD_CMD_PULSE_RESET, KBD_STATUS_PORT);
		udelay(50);
	}
}

void cf9_reset()
{
	if (!cf9_port_safe)
		return;
	u8 code = reboot_mode == REBOOT_WARM ? RESET_SYSTEM | RESET_CPU : RESET_FULL | RESET_SYSTEM | RESET_CPU;
	u8 control = inb(PCI_RESET_CONTROL) & static_cast<u8>(~code);
	outb(control | RESET_SYSTEM, PCI_RESET_CONTROL); // ask for a hard reset
	udelay(50);
	outb(control | code, PCI_RESET_CONTROL);
	udelay(50);
}

// With no interrupt table at all, a breakpoint cannot even be reported.
void triple_fault()
{
	desc_ptr empty{ 0, 0 };
	load_idt(&empty);
	asm volatile("int3");
}

// The orderly part of going down: this CPU alone runs, the interrupt
// controllers back in their boot state.
void machine_shutdown()
{
	ioapic_clear_all();
	local_irq_disable();
	smp_stop_others(true);
	lapic_shutdown();
	ioapic_restore_boot_mode();
	hpet_restore_boot_config();
}

} // namespace

void machine_emergency_restart()
{
	local_irq_disable();
	*static_cast<volatile u16*>(phys_to_virt(BIOS_RESET_FLAG)) = reboot_mode == REBOOT_WARM ? BIOS_WARM_RESET : 0;

	const reboot_type_kind first = reboot_type;
	reboot_type_kind method = first;
	bool acpi_retried = false;
	for (;;) {
		switch (method) {
		case BOOT_ACPI:
			acpi_reset_via_fadt();
			method = BOOT_KBD;
			break;
		case BOOT_KBD:
			kbd_reset();
			if (first == BOOT_ACPI && !acpi_retried) {
				acpi_retried = true;
				method = BOOT_ACPI;
			} else {
				method = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			// No firmware runtime services here: on to the BIOS.
			method = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			// No way back to real mode either: a triple fault resets as well.
			method = BOOT_TRIPLE;
			break;
		case BOOT_CF9_FORCE:
			cf9_port_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			cf9_reset();
			method = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE:
			triple_fault();
			method = BOOT_KBD;
			break;
		}
	}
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
	cpu_stop_here();
}

void machine_power_off()
{
	if (!kernel_can_power_off())
		return;
	if (!reboot_force)
		machine_shutdown();
	run_power_off_handlers();
}

} // namespace tarvo
