// CPU devices: /sys/devices/system/cpu/cpu<N> for every present CPU.
#pragma once

#include <tarvo/device.h>

namespace tarvo {

struct cpu_device {
	int node_id;
	bool hotpluggable;
	device dev;
};

extern const bus_type cpu_subsys;

// Registers the device of a present CPU once; the CPU bring-up calls it for
// each CPU it adds. 0 (also when already registered) or an error;
// -EPROBE_DEFER before the "cpu" subsystem exists (it then registers every
// present CPU itself).
[[nodiscard]] int arch_register_cpu(unsigned int num);
void arch_unregister_cpu(unsigned int num);
[[nodiscard]] int register_cpu(cpu_device* cpu, unsigned int num);
void unregister_cpu(cpu_device* cpu);
// The CPU's device, or null when it is not possible or not below the limit.
[[nodiscard]] device* get_cpu_device(unsigned int cpu);
[[nodiscard]] device* cpu_device_create(device* parent, void* drvdata, const sysfs_attr_group* const* groups,
					const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// The "cpu" subsystem and the present CPUs (device-model start-up).
void cpu_dev_init();

} // namespace tarvo
