// Switching hardware threads off and on at run time: secondary threads
// are taken down and offline CPUs brought back by the hot-plug walk, with
// CPUs held from coming and going meanwhile.
#include <tarvo/cpu_device.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/kobject.h>

#include "cpuhp_internal.h"

namespace tarvo {

namespace {

// The device's own off-lining cannot run here (it would take the up/down
// lock again): its mark and event are set directly.
void cpu_device_mark(unsigned int cpu, bool online)
{
	device* dev = get_cpu_device(cpu);
	if (!dev)
		return;
	dev->offline = !online;
	(void)kobject_uevent(&dev->kobj, online ? KOBJ_ONLINE : KOBJ_OFFLINE);
}

struct UpdownGuard {
	UpdownGuard() { cpu_updown_begin(); }
	~UpdownGuard() { cpu_updown_end(); }
	UpdownGuard(const UpdownGuard&) = delete;
	UpdownGuard& operator=(const UpdownGuard&) = delete;
};

} // namespace

int cpuhp_smt_off(int policy)
{
	UpdownGuard guard;
	if (policy != CPU_SMT_ENABLED) {
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			if (arch_cpu_is_primary_thread(cpu))
				continue;
			if (int err = cpu_take_down_elsewhere(cpu, CPUHP_OFFLINE))
				return err;
			cpu_device_mark(cpu, false);
		}
	}
	cpu_smt_policy = policy;
	return 0;
}

int cpuhp_smt_on()
{
	UpdownGuard guard;
	cpu_smt_policy = CPU_SMT_ENABLED;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		if (cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		if (int err = cpu_bring_up_locked(cpu, false, CPUHP_ONLINE))
			return err;
		cpu_device_mark(cpu, true);
	}
	return 0;
}

} // namespace tarvo
