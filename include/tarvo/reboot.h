// Restart, halt and power-off, and the machine operations under them.
#pragma once

namespace tarvo {

enum reboot_mode_kind : int { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
extern reboot_mode_kind reboot_mode;
// Going down without stopping the other CPUs and devices first.
extern bool reboot_force;

void kernel_restart(const char* command);
void kernel_halt();
void kernel_power_off();
void emergency_restart();
bool kernel_can_power_off();

// The legacy power-off hook of platform code.
extern void (*pm_power_off)();

// The machine operations of the architecture.
void machine_restart(const char* command);
void machine_halt();
void machine_power_off();
void machine_emergency_restart();

} // namespace tarvo
