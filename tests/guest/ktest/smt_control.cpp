// Switching SMT off and on at run time through
// /sys/devices/system/cpu/smt/control: secondary threads go offline and
// come back through CPU hot-plug, first threads stay up, and the online
// files, the sibling lists and the cache sharing lists follow. Each step
// prints one line the guest case matches.
#include <tarvo/cpu_smt.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include <asm/smp.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

constexpr const char* CONTROL = "/sys/devices/system/cpu/smt/control";

// The file's first line, without its newline ("?" when it cannot be read).
void line_of(const char* name, char* buf, size_t len)
{
	if (read_text(name, buf, len) <= 0)
		(void)strscpy(buf, "?", len);
	buf[strcspn(buf, "\n")] = '\0';
}

// CPU 0's last cache leaf: the CPUs sharing its last-level cache.
void last_level_list(char* buf, size_t len)
{
	for (int index = 9; index >= 0; index--) {
		char name[80];
		snprintf(name, sizeof(name), "/sys/devices/system/cpu/cpu0/cache/index%d/shared_cpu_list", index);
		if (read_text(name, buf, len) > 0) {
			buf[strcspn(buf, "\n")] = '\0';
			return;
		}
	}
	(void)strscpy(buf, "?", len);
}

void report(const char* step)
{
	char control[32], active[8], online[64], siblings[64], llc[64];
	line_of(CONTROL, control, sizeof(control));
	line_of("/sys/devices/system/cpu/smt/active", active, sizeof(active));
	line_of("/sys/devices/system/cpu/online", online, sizeof(online));
	line_of("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", siblings, sizeof(siblings));
	last_level_list(llc, sizeof(llc));
	pr_info("smt_control: %s: control %s active %s online %s siblings %s llc %s\n", step, control, active,
		online, siblings, llc);
}

// Every present CPU's own "online" file agrees with the online mask, and
// only secondary threads are down when `secondaries_up` is false.
bool cpus_as_expected(bool secondaries_up)
{
	bool ok = true;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		const bool up = secondaries_up || arch_cpu_is_primary_thread(cpu);
		if (cpumask_test_cpu(cpu, cpu_online_mask) != up)
			ok = false;
		// An online CPU shares its core, package, die and caches with
		// online CPUs only; an offline one with none.
		const cpumask* const masks[] = { topology_sibling_cpumask(cpu), topology_core_cpumask(cpu),
						 topology_die_cpumask(cpu), cpu_llc_shared_mask(cpu),
						 cpu_clustergroup_mask(cpu) };
		for (const cpumask* m : masks) {
			if (up ? !cpumask_subset(m, cpu_online_mask) || !cpumask_test_cpu(cpu, m) : !cpumask_empty(m)) {
				pr_err("smt_control: cpu%u masks hold offline CPUs\n", cpu);
				ok = false;
			}
		}
		if (!cpu)
			continue; // the boot CPU has no online file
		char name[64], value[8];
		snprintf(name, sizeof(name), "/sys/devices/system/cpu/cpu%u/online", cpu);
		line_of(name, value, sizeof(value));
		if (strcmp(value, up ? "1" : "0")) {
			pr_err("smt_control: cpu%u online reads %s\n", cpu, value);
			ok = false;
		}
	}
	return ok;
}

} // namespace

KTEST(smt_control)
{
	KEXPECT(mount_sysfs_on_sys());
	report("boot");
	if (cpu_smt_policy == CPU_SMT_FORCE_DISABLED) {
		KEXPECT(cpus_as_expected(false));
		KEXPECT(write_text(CONTROL, "on") == -EPERM);
		return;
	}
	if (cpu_smt_policy == CPU_SMT_NOT_SUPPORTED) {
		KEXPECT(cpus_as_expected(true));
		KEXPECT(write_text(CONTROL, "off") == -ENODEV);
		return;
	}
	KEXPECT(cpus_as_expected(cpu_smt_policy == CPU_SMT_ENABLED));

	KEXPECT(write_text(CONTROL, "off\n") == 4);
	report("off");
	KEXPECT(cpu_smt_policy == CPU_SMT_DISABLED);
	KEXPECT(cpus_as_expected(false));
	// Asking again changes nothing.
	KEXPECT(write_text(CONTROL, "1") == 1);
	KEXPECT(cpus_as_expected(false));

	KEXPECT(write_text(CONTROL, "on") == 2);
	report("on");
	KEXPECT(cpu_smt_policy == CPU_SMT_ENABLED);
	KEXPECT(cpus_as_expected(true));

	KEXPECT(write_text(CONTROL, "forceoff") == 8);
	report("forceoff");
	KEXPECT(cpus_as_expected(false));
	KEXPECT(write_text(CONTROL, "on") == -EPERM);
	KEXPECT(write_text(CONTROL, "2") == -EPERM);
	KEXPECT(cpus_as_expected(false));
}
