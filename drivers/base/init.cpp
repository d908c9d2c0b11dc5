// Device-model start-up: the fixed top of sysfs and the buses that exist
// before the first initcall.
#include <tarvo/auxiliary_bus.h>
#include <tarvo/cpu_device.h>
#include <tarvo/device.h>
#include <tarvo/faux.h>
#include <tarvo/kernfs.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>

#include "base.h"

namespace tarvo {

kobject* firmware_kobj;
kobject* kernel_kobj;
kobject* hypervisor_kobj;

// A failing step is not reported: each one does what it can.
void devmodel_init()
{
	kernfs_start_up();
	if (sysfs_start())
		pr_err("sysfs: could not create the hierarchy\n");
	driver_deferred_probe_init();
	(void)devices_init();
	(void)buses_init();
	(void)classes_init();
	(void)devlink_class_init();
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	ksysfs_init(kernel_kobj);
	hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
	if (faux_bus_init())
		pr_err("faux: could not register the bus\n");
	if (platform_bus_init())
		pr_err("platform: could not register the bus\n");
	(void)auxiliary_bus_init();
	cpu_dev_init();
}

} // namespace tarvo
