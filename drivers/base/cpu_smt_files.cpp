// /sys/devices/system/cpu/smt: "control" (the SMT policy, writable) and
// "active" (whether any online CPU has an online sibling thread).
#include <tarvo/cpu_device.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/cpumask.h>
#include <tarvo/device_hotplug.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sysfs.h>

#include <asm/smp.h>
#include <asm/topology_reg.h>

#include "base.h"

namespace tarvo {

static ssize_t control_show(device*, device_attribute*, char* buf) { return smt_control_show(buf); }

// Writers are ordered with every other on-lining and off-lining by the
// device hot-plug lock.
static ssize_t control_store(device*, device_attribute*, const char* buf, size_t count)
{
	int policy;
	unsigned int threads;
	if (int err = smt_control_parse(buf, count, cpu_smt_policy, cpu_smt_thread_limit, &policy, &threads))
		return err;
	if (int err = lock_device_hotplug_sysfs())
		return err;
	unsigned int old = cpu_smt_threads;
	cpu_smt_threads = threads;
	int err = 0;
	if (threads > old)
		err = cpuhp_smt_on();
	else if (threads < old || (policy == CPU_SMT_FORCE_DISABLED && policy != cpu_smt_policy))
		err = cpuhp_smt_off(policy);
	// A refused change leaves the count the policy still stands for.
	if (err)
		cpu_smt_threads = old;
	unlock_device_hotplug();
	return err ? err : static_cast<ssize_t>(count);
}

static bool smt_active()
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		cpumask both;
		cpumask_and(&both, topology_sibling_cpumask(cpu), cpu_online_mask);
		if (cpumask_weight(&both) > 1)
			return true;
	}
	return false;
}

static ssize_t active_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", smt_active()); }

static device_attribute smt_attrs[] = {
	{ { "control", 0644 }, control_show, control_store },
	{ { "active", 0444 }, active_show, nullptr },
};
static sysfs_attr* smt_attr_list[] = { &smt_attrs[0].attr, &smt_attrs[1].attr, nullptr };
static const sysfs_attr_group smt_group = { .name = "smt", .attrs = smt_attr_list };

static int cpu_smt_files_init()
{
	// The firmware's topology, not the started CPUs: with SMT off at boot
	// the secondary threads have not come up.
	cpu_smt_set_threads(__max_threads_per_core, __max_threads_per_core);
	device* root = bus_get_dev_root(&cpu_subsys);
	if (!root)
		return 0;
	if (sysfs_create_group(&root->kobj, &smt_group))
		pr_err("Unable to register SMT control files\n");
	put_device(root);
	return 0;
}
device_initcall(cpu_smt_files_init);

} // namespace tarvo
