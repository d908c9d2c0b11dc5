// Switching hardware threads off and on at run time: secondary threads go
// through their CPU device's offline operation; offline CPUs come back up
// through the hot-plug walk.
#include <tarvo/cpu_device.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/kobject.h>

namespace tarvo {

int cpuhp_smt_off(int policy)
{
	if (policy == CPU_SMT_ENABLED)
		return 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		if (arch_cpu_is_primary_thread(cpu))
			continue;
		device* dev = get_cpu_device(cpu);
		int err = dev ? device_offline(dev) : -ENODEV;
		if (err < 0)
			return err;
		// A CPU bus without an offline operation leaves the thread
		// running: say so rather than report it off.
		if (cpumask_test_cpu(cpu, cpu_online_mask))
			return -EOPNOTSUPP;
	}
	cpu_smt_policy = policy;
	return 0;
}

int cpuhp_smt_on()
{
	cpu_smt_policy = CPU_SMT_ENABLED;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		if (cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		if (int err = cpu_bring_up(cpu, CPUHP_ONLINE))
			return err;
		if (device* dev = get_cpu_device(cpu)) {
			dev->offline = false;
			(void)kobject_uevent(&dev->kobj, KOBJ_ONLINE);
		}
	}
	return 0;
}

} // namespace tarvo
