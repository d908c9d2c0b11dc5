// The reboot settings and the emergency restart, which the panic path
// takes without any of the orderly steps of kernel_restart.
#include <tarvo/kmsg_dump.h>
#include <tarvo/reboot.h>

namespace tarvo {

reboot_mode_kind reboot_mode = REBOOT_COLD;
reboot_type_kind reboot_type = BOOT_ACPI;
int reboot_cpu;
bool reboot_force;
bool reboot_default = true;
void (*pm_power_off)();

void emergency_restart()
{
	kmsg_dump_with_desc(KMSG_DUMP_EMERG, nullptr);
	machine_emergency_restart();
}

} // namespace tarvo
