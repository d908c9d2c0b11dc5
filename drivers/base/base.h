// Device-model internals: the private parts of devices, drivers and buses.
#pragma once

#include <tarvo/device.h>

namespace tarvo {

struct device_private {
	klist children;
	klist_node knode_parent;
	klist_node knode_driver;
	klist_node knode_bus;
	klist_node knode_class;
	list_links deferred_probe; // under the deferred-probe mutex
	char* deferred_probe_reason;
	device_driver* async_driver; // pending asynchronous attach, under the device lock
	device* dev;
};

struct driver_private {
	kobject kobj;
	klist devices;
	klist_node knode_bus;
	device_driver* driver;
};

struct subsys_private {
	kset subsys; // /sys/bus/<name>
	kset* devices_kset;
	kset* drivers_kset;
	list_links interfaces;
	mutex subsys_mutex;
	klist klist_devices;
	klist klist_drivers;
	blocking_notifier_head bus_notifier;
	bool drivers_autoprobe;
	const bus_type* bus;
	const class_type* cls;
	kset glue_dirs; // a class's glue directories
	device* dev_root; // a system subsystem's root device, with a reference
};

[[nodiscard]] inline device* dev_of_knode_bus(klist_node* n)
{
	return entry_of(n, device_private, knode_bus)->dev;
}
[[nodiscard]] inline device* dev_of_knode_driver(klist_node* n)
{
	return entry_of(n, device_private, knode_driver)->dev;
}

// /sys/devices/virtual, made on first use (null when it cannot be).
kobject* virtual_device_parent();

// A device of a bus probed or going: its bus's subsystem interfaces told.
void subsys_interfaces_add_dev(device* dev);
void subsys_interfaces_remove_dev(device* dev);

// The registered private part of a bus with a reference, or null.
[[nodiscard]] subsys_private* bus_to_subsys(const bus_type* bus);
void subsys_put(subsys_private* sp);

// The registered private part of a class with a reference, or null.
[[nodiscard]] subsys_private* class_to_subsys(const class_type* cls);
[[nodiscard]] int classes_init();
[[nodiscard]] inline device* dev_of_knode_class(klist_node* n)
{
	return entry_of(n, device_private, knode_class)->dev;
}

[[nodiscard]] int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
[[nodiscard]] int bus_add_driver(device_driver* drv);
void bus_remove_driver(device_driver* drv);
[[nodiscard]] int devices_init();
[[nodiscard]] int buses_init();
void driver_deferred_probe_init();
// Late start-up: deferred devices are retried from now on.
void deferred_probe_start_retries();

// Matching: >0 match, 0 none, -EPROBE_DEFER later, <0 failure.
[[nodiscard]] int driver_match_device(const device_driver* drv, device* dev);
[[nodiscard]] bool device_ready(device* dev);

// Device-link hooks of probing, binding and deletion (links.cpp).
[[nodiscard]] int device_links_check_suppliers(device* dev);
void device_links_force_bind(device* dev);
void device_links_driver_bound(device* dev);
void device_links_no_driver(device* dev);
[[nodiscard]] bool device_links_busy(device* dev);
void device_links_unbind_consumers(device* dev);
void device_links_driver_cleanup(device* dev);
void device_links_purge(device* dev);
void device_links_init(device* dev);
[[nodiscard]] int devlink_class_init();
// A zeroed device freed by its release, named and added (or an error pointer).
[[nodiscard]] device* device_create_va(const class_type* cls, device* parent, u32 devt, void* drvdata,
				       const sysfs_attr_group* const* groups, const char* fmt, va_list args);
extern workqueue* device_link_wq;
void device_reorder_to_tail(device* dev);
[[nodiscard]] bool device_is_registered(const device* dev);
// The device's sysfs parent when it has no parent device: its bus's root.
[[nodiscard]] device* bus_get_dev_root(const bus_type* bus);

} // namespace tarvo
