// /sys/devices/system/cpu/hotplug/states, and each CPU's hotplug/state,
// hotplug/target and hotplug/fail.
#include <tarvo/cpu_device.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/sysfs.h>

#include "base.h"

namespace tarvo {

static ssize_t states_show(device*, device_attribute*, char* buf) { return cpuhp_states_show(buf); }

static ssize_t state_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_state_of(dev->id));
}

static ssize_t target_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_target_of(dev->id));
}

static ssize_t fail_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_fail_of(dev->id));
}

// Parses a decimal number and hands it to `write`.
static ssize_t int_store(device* dev, const char* buf, size_t count, int (*write)(unsigned int, int))
{
	int value;
	if (int err = kstrtoint(buf, 10, &value))
		return err;
	int err = write(dev->id, value);
	return err ? err : static_cast<ssize_t>(count);
}

static ssize_t target_store(device* dev, device_attribute*, const char* buf, size_t count)
{
	return int_store(dev, buf, count, cpuhp_target_write);
}

static ssize_t fail_store(device* dev, device_attribute*, const char* buf, size_t count)
{
	return int_store(dev, buf, count, cpuhp_fail_write);
}

static device_attribute root_attrs[] = {
	{ { "states", 0444 }, states_show, nullptr },
};
static sysfs_attr* root_attr_list[] = { &root_attrs[0].attr, nullptr };
static const sysfs_attr_group root_group = { .name = "hotplug", .attrs = root_attr_list };

static device_attribute cpu_attrs[] = {
	{ { "state", 0444 }, state_show, nullptr },
	{ { "target", 0644 }, target_show, target_store },
	{ { "fail", 0644 }, fail_show, fail_store },
};
static sysfs_attr* cpu_attr_list[] = { &cpu_attrs[0].attr, &cpu_attrs[1].attr, &cpu_attrs[2].attr, nullptr };
static const sysfs_attr_group cpu_group = { .name = "hotplug", .attrs = cpu_attr_list };

static int cpuhp_sysfs_init()
{
	device* root = bus_get_dev_root(&cpu_subsys);
	if (!root)
		return -ENODEV;
	int err = sysfs_create_group(&root->kobj, &root_group);
	put_device(root);
	if (err)
		return err;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		device* dev = get_cpu_device(cpu);
		if (!dev)
			continue;
		if ((err = sysfs_create_group(&dev->kobj, &cpu_group)))
			return err;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);

} // namespace tarvo
