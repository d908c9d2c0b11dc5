// Restart, halt and power-off, the handlers through which drivers and
// firmware glue provide them, and the machine operations under them.
#pragma once

#include <tarvo/notifier.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;

enum reboot_mode_kind : int { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };

// How the machine is reset: the letter of the first method tried.
enum reboot_type_kind : char {
	BOOT_ACPI = 'a',
	BOOT_BIOS = 'b',
	BOOT_EFI = 'e',
	BOOT_KBD = 'k',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
	BOOT_TRIPLE = 't',
};

// The settings of "reboot=" (and of /sys/kernel/reboot).
extern reboot_mode_kind reboot_mode;
extern reboot_type_kind reboot_type;
extern int reboot_cpu;
// Going down without stopping the other CPUs and devices first.
extern bool reboot_force;
// Set until a setting is chosen explicitly (firmware quirks may then pick).
extern bool reboot_default;

// Reboot-chain events.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

void kernel_restart(const char* command);
void kernel_halt();
void kernel_power_off();
void emergency_restart();
[[nodiscard]] bool kernel_can_power_off();

[[nodiscard]] int register_reboot_notifier(notifier_block* nb);
[[nodiscard]] int unregister_reboot_notifier(notifier_block* nb);
[[nodiscard]] int register_restart_handler(notifier_block* nb);
[[nodiscard]] int unregister_restart_handler(notifier_block* nb);

// --- System-off handlers ------------------------------------------------------------

enum sys_off_mode : int {
	SYS_OFF_MODE_POWER_OFF_PREPARE = 0, // blocking chain
	SYS_OFF_MODE_POWER_OFF = 1,	    // atomic chain
	SYS_OFF_MODE_RESTART_PREPARE = 2,   // blocking chain
	SYS_OFF_MODE_RESTART = 3,	    // atomic chain: the restart handlers
};

constexpr int SYS_OFF_PRIO_PLATFORM = -256; // one static slot
constexpr int SYS_OFF_PRIO_DEFAULT = 0;	    // may be shared
constexpr int SYS_OFF_PRIO_FIRMWARE = 224;

// What a handler's callback is given.
struct sys_off_data {
	int mode;
	void* cb_data;
	const char* cmd;
	device* dev;
};

struct sys_off_handler;

// The handler, or an error pointer (-EBUSY, -ENOMEM, -EINVAL).
[[nodiscard]] sys_off_handler* register_sys_off_handler(sys_off_mode mode, int priority,
							 int (*callback)(sys_off_data* data), void* cb_data);
// Null and error pointers are ignored.
void unregister_sys_off_handler(sys_off_handler* handler);

// A plain function in the platform power-off slot (-EBUSY when taken).
[[nodiscard]] int register_platform_power_off(void (*power_off)());
void unregister_platform_power_off(void (*power_off)());

void run_power_off_handlers();
void run_restart_handlers(const char* command);

// The legacy power-off hook of platform code.
extern void (*pm_power_off)();

// Pins the caller to the reboot CPU for good.
void move_to_reboot_cpu();

// The machine operations of the architecture.
void machine_restart(const char* command);
void machine_halt();
void machine_power_off();
void machine_emergency_restart();

} // namespace tarvo
