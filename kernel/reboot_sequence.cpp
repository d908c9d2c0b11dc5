// Bringing the machine down: the restart, halt and power-off sequences,
// each run on the reboot CPU after the reboot chain and device shutdown,
// and the system call through which user space asks for them.
#include <asm/ptrace.h>
#include <tarvo/capability.h>
#include <tarvo/console.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/mutex.h>
#include <tarvo/namei.h>
#include <tarvo/util.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/start.h>
#include <tarvo/syscalls.h>
#include <tarvo/syscore_ops.h>
#include <tarvo/umh.h>

#include "reboot_internal.h"

namespace tarvo {

// Set when a power-off request became a halt for want of a method.
static bool poweroff_fallback_to_halt;

int C_A_D = 1;

static void reboot_prepare(unsigned long event, system_states state, const char* command)
{
	reboot_notify(event, command);
	WRITE_ONCE(system_state, state);
	(void)usermodehelper_disable_wait(UMH_DISABLED);
	device_shutdown();
}

void move_to_reboot_cpu()
{
	int cpu = READ_ONCE(reboot_cpu);
	cpu_hotplug_disable();
	if (cpu < 0 || static_cast<unsigned int>(cpu) >= nr_cpu_ids ||
	    !cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask))
		cpu = static_cast<int>(cpumask_first(cpu_online_mask));
	task_struct* self = get_current();
	self->flags |= TF_NO_SETAFFINITY;
	cpumask only = {};
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &only);
	(void)set_cpus_allowed_ptr(self, &only);
}

void kernel_restart(const char* command)
{
	reboot_prepare(SYS_RESTART, SYSTEM_RESTART, command);
	restart_prepare_notify();
	move_to_reboot_cpu();
	syscore_shutdown();
	if (command)
		pr_emerg("reboot: Restarting system with command '%s'\n", command);
	else
		pr_emerg("reboot: Restarting system\n");
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_restart(command);
}

void kernel_halt()
{
	reboot_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
	move_to_reboot_cpu();
	syscore_shutdown();
	if (poweroff_fallback_to_halt)
		pr_emerg("reboot: Power off not available: System halted instead\n");
	else
		pr_emerg("reboot: System halted\n");
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_halt();
}

void kernel_power_off()
{
	reboot_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
	power_off_prepare_notify();
	move_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: Power down\n");
	log_flush_until_printed(1000, false);
	kmsg_dump_with_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_power_off();
}

// --- The system call ----------------------------------------------------------------

namespace {

// The guard values user space passes along, fixed for good.
constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 REBOOT_MAGIC2 = 672274793;
constexpr u32 REBOOT_MAGIC2A = 85072278;
constexpr u32 REBOOT_MAGIC2B = 369367448;
constexpr u32 REBOOT_MAGIC2C = 537993216;

constexpr u32 REBOOT_CMD_RESTART = 0x01234567;
constexpr u32 REBOOT_CMD_RESTART2 = 0xA1B2C3D4;
constexpr u32 REBOOT_CMD_HALT = 0xCDEF0123;
constexpr u32 REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr u32 REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr u32 REBOOT_CMD_CAD_OFF = 0x00000000;

constexpr long RESTART_COMMAND_MAX = 256; // with its terminator

// One transition at a time.
DEFINE_MUTEX(system_transition_mutex);

bool magic_valid(u32 magic1, u32 magic2)
{
	return magic1 == REBOOT_MAGIC1 && (magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A ||
					   magic2 == REBOOT_MAGIC2B || magic2 == REBOOT_MAGIC2C);
}

long restart_with_command(const char* ucommand)
{
	char command[RESTART_COMMAND_MAX];
	long len = strncpy_from_user(command, ucommand, RESTART_COMMAND_MAX - 1);
	if (len < 0)
		return -EFAULT;
	command[len] = '\0';
	kernel_restart(command);
	return 0;
}

long reboot_run(u32 cmd, const char* ucommand)
{
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		return 0;
	case REBOOT_CMD_RESTART2:
		return restart_with_command(ucommand);
	case REBOOT_CMD_HALT:
		kernel_halt();
		mutex_unlock(&system_transition_mutex);
		task_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		mutex_unlock(&system_transition_mutex);
		task_exit(0);
	case REBOOT_CMD_CAD_ON:
		WRITE_ONCE(C_A_D, 1);
		return 0;
	case REBOOT_CMD_CAD_OFF:
		WRITE_ONCE(C_A_D, 0);
		return 0;
	}
	return -EINVAL;
}

} // namespace

long sys_reboot(pt_regs* regs)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (!magic_valid(static_cast<u32>(regs->di), static_cast<u32>(regs->si)))
		return -EINVAL;
	u32 cmd = static_cast<u32>(regs->dx);
	if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off()) {
		poweroff_fallback_to_halt = true;
		cmd = REBOOT_CMD_HALT;
	}
	mutex_lock(&system_transition_mutex);
	long ret = reboot_run(cmd, reinterpret_cast<const char*>(regs->r10));
	mutex_unlock(&system_transition_mutex);
	return ret;
}

} // namespace tarvo
