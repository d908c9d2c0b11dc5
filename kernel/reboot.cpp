// Bringing the machine down: restart, halt and power-off.
//
// The reboot notifier chains, device shutdown, CPU hot-plug, the system
// states and the system call arrive with their subsystems; each sequence
// below runs the steps that exist today in the order the transitions take.
#include <tarvo/device.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/syscore_ops.h>

#include "printk/internal.h"

namespace tarvo {

reboot_mode_kind reboot_mode = REBOOT_COLD;
void (*pm_power_off)();

bool kernel_can_power_off() { return pm_power_off != nullptr; }

void emergency_restart()
{
	kmsg_dump_with_desc(KMSG_DUMP_EMERG, nullptr);
	machine_emergency_restart();
}

// Devices go down newest first, then the system-core pieces.
static void devices_down()
{
	device_shutdown();
	syscore_shutdown();
}

void kernel_restart(const char* command)
{
	devices_down();
	if (command)
		pr_emerg("reboot: Restarting system with command '%s'\n", command);
	else
		pr_emerg("reboot: Restarting system\n");
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_restart(command);
}

void kernel_halt()
{
	devices_down();
	pr_emerg("reboot: System halted\n");
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_halt();
}

void kernel_power_off()
{
	devices_down();
	pr_emerg("reboot: Power down\n");
	log_flush_until_printed(1000, false);
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_power_off();
}

} // namespace tarvo
