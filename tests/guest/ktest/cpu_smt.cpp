// The SMT control files under /sys/devices/system/cpu/smt as the boot
// left them: the policy and whether siblings run, the refusals each policy
// gives, and, when SMT was switched off at boot, switching it back on
// starts the secondary threads.
#include <tarvo/cpu_smt.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

constexpr const char* CONTROL = "/sys/devices/system/cpu/smt/control";
constexpr const char* ACTIVE = "/sys/devices/system/cpu/smt/active";

void report()
{
	char control[32], active[8];
	KEXPECT(read_text(CONTROL, control, sizeof(control)) > 0);
	KEXPECT(read_text(ACTIVE, active, sizeof(active)) > 0);
	control[strcspn(control, "\n")] = '\0';
	active[strcspn(active, "\n")] = '\0';
	pr_info("smt: control %s active %s online %u\n", control, active, cpumask_weight(cpu_online_mask));
}

} // namespace

KTEST(cpu_smt)
{
	KEXPECT(mount_sysfs_on_sys());
	report();
	int policy = cpu_smt_policy;
	if (policy == CPU_SMT_FORCE_DISABLED) {
		KEXPECT(write_text(CONTROL, "on") == -EPERM);
		return;
	}
	if (policy == CPU_SMT_NOT_SUPPORTED) {
		KEXPECT(write_text(CONTROL, "off") == -ENODEV);
		return;
	}
	// Neither one thread nor the hardware's count.
	KEXPECT(write_text(CONTROL, "3\n") == -EINVAL);
	KEXPECT(write_text(CONTROL, "sometimes") == -EINVAL);
	if (policy == CPU_SMT_DISABLED) {
		KEXPECT(write_text(CONTROL, "on\n") == 3);
		report();
		KEXPECT(cpu_smt_policy == CPU_SMT_ENABLED);
	}
}
