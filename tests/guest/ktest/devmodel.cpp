// The device model on a bus of its own: a driver binds the devices it
// matches and their "driver" links appear; a probe that defers until
// another device is bound is retried when that happens; unbinding
// releases the driver's managed resources newest first.
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/kernfs.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

#include "ktest.h"

using namespace tarvo;

namespace {

int test_match(device* dev, const device_driver* drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

bus_type test_bus = {"ktest_bus", nullptr, nullptr, nullptr, nullptr, test_match, nullptr, nullptr, nullptr,
		     nullptr, false};

bool alpha_bound;
char release_order[8];
int release_len;

void note_release(void* tag) { release_order[release_len++] = *static_cast<const char*>(tag); }

int alpha_probe(device*)
{
	alpha_bound = true;
	return 0;
}

int beta_probes;
int beta_probe(device* dev)
{
	beta_probes++;
	if (!alpha_bound)
		return -EPROBE_DEFER;
	static const char first = '1', second = '2';
	if (devm_add_action(dev, note_release, const_cast<char*>(&first)) ||
	    devm_add_action(dev, note_release, const_cast<char*>(&second)))
		return -ENOMEM;
	return 0;
}

void alpha_remove(device*) { alpha_bound = false; }

device_driver alpha = {"alpha", &test_bus, false, probe_strategy::force_sync, alpha_probe, alpha_remove,
		       nullptr, nullptr, nullptr, nullptr};
device_driver beta = {"beta", &test_bus, false, probe_strategy::force_sync, beta_probe, nullptr, nullptr,
		      nullptr, nullptr, nullptr};

void static_release(device*) {}

device alpha0, beta0;

bool sysfs_has(const char* path)
{
	kernfs_node* kn = kernfs_walk_path(sysfs_top_node, path, nullptr);
	kernfs_put(kn);
	return kn != nullptr;
}

} // namespace

KTEST(devmodel_bind_defer_unbind)
{
	KEXPECT(sysfs_has("devices") && sysfs_has("dev/char") && sysfs_has("dev/block") && sysfs_has("bus") &&
		sysfs_has("firmware") && sysfs_has("hypervisor"));
	KEXPECT(bus_register(&test_bus) == 0);
	KEXPECT(sysfs_has("bus/ktest_bus/drivers_probe") && sysfs_has("bus/ktest_bus/devices"));
	KEXPECT(driver_register(&alpha) == 0);
	KEXPECT(driver_register(&beta) == 0);
	KEXPECT(driver_register(&beta) == -EBUSY);

	// beta0 waits for alpha0.
	beta0.bus = &test_bus;
	beta0.initial_name = "beta0";
	beta0.release = static_release;
	KEXPECT(device_register(&beta0) == 0);
	KEXPECT(!beta0.driver && beta_probes == 1);
	alpha0.bus = &test_bus;
	alpha0.initial_name = "alpha0";
	alpha0.release = static_release;
	KEXPECT(device_register(&alpha0) == 0);
	KEXPECT(alpha0.driver == &alpha);
	wait_for_device_probe();
	KEXPECT(beta0.driver == &beta && beta_probes == 2);
	KEXPECT(sysfs_has("devices/beta0/driver") && sysfs_has("bus/ktest_bus/drivers/beta/beta0") &&
		sysfs_has("devices/beta0/subsystem") && sysfs_has("bus/ktest_bus/devices/beta0"));

	// Unbinding releases beta's resources, newest first.
	device_release_driver(&beta0);
	KEXPECT(!beta0.driver && release_len == 2 && release_order[0] == '2' && release_order[1] == '1');
	KEXPECT(!sysfs_has("devices/beta0/driver"));
	KEXPECT(device_attach(&beta0) == 1);

	device_unregister(&beta0);
	device_unregister(&alpha0);
	KEXPECT(!alpha_bound);
	KEXPECT(!sysfs_has("devices/alpha0"));
	driver_unregister(&beta);
	driver_unregister(&alpha);
	bus_unregister(&test_bus);
	KEXPECT(!sysfs_has("bus/ktest_bus"));
	pr_info("devmodel: bind, deferred retry and unbind as expected\n");
}

namespace {

int iface_adds;
int iface_add(device*)
{
	iface_adds++;
	return 0;
}

const void* some_tag(const device*) { return nullptr; }

device* class_dev(const class_type* cls, device* parent, const char* name, u32 devt)
{
	auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->dev_class = cls;
	dev->parent = parent;
	dev->devt = devt;
	dev->release = [](device* d) { kfree(d); };
	if (dev_set_name(dev, "%s", name) || device_add(dev)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

// The variables a device's events carry, as its "uevent" file shows them.
bool uevent_has(device* dev, const char* var)
{
	static char page[4096] __attribute__((aligned(4096)));
	kernfs_node* kn = kernfs_find_and_get_ns(dev->kobj.dir_node, "uevent", nullptr);
	auto* attr = static_cast<device_attribute*>(static_cast<void*>(kn->priv));
	memset(page, 0, sizeof(page));
	(void)attr->show(dev, attr, page);
	kernfs_put(kn);
	return strstr(page, var) != nullptr;
}

} // namespace

KTEST(devmodel_classes)
{
	static const class_type bad = {"bad", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, some_tag};
	KEXPECT(class_register(&bad) == -EINVAL && !sysfs_has("class/bad"));
	class_destroy(static_cast<class_type*>(ERR_PTR(-ENOMEM)));

	class_type* widgets = class_create("widgets");
	KEXPECT(!IS_ERR(widgets) && sysfs_has("class/widgets"));
	device* w0 = class_dev(widgets, nullptr, "w0", MKDEV(240, 1));
	device* w1 = class_dev(widgets, nullptr, "w!1", 0);
	KEXPECT(w0 && w1);
	// Parentless members share one glue directory under "virtual".
	KEXPECT(sysfs_has("devices/virtual/widgets/w0") && sysfs_has("devices/virtual/widgets/w!1"));
	KEXPECT(sysfs_has("class/widgets/w0") && sysfs_has("devices/virtual/widgets/w0/subsystem"));
	KEXPECT(sysfs_has("dev/char/240:1") && sysfs_has("devices/virtual/widgets/w0/dev"));
	KEXPECT(uevent_has(w0, "MAJOR=240\nMINOR=1\nDEVNAME=w0\n"));
	KEXPECT(!uevent_has(w1, "MAJOR=") && !uevent_has(w1, "DEVNAME="));
	// A member whose parent is a member sits directly in the parent's directory.
	device* child = class_dev(widgets, w0, "w0c", MKDEV(240, 2));
	KEXPECT(child && sysfs_has("devices/virtual/widgets/w0/w0c") && sysfs_has("devices/virtual/widgets/w0/w0c/device"));
	KEXPECT(uevent_has(w0, "DEVNAME=w0"));

	class_interface iface = {{}, widgets, iface_add, nullptr};
	KEXPECT(class_interface_register(&iface) == 0 && iface_adds == 3);
	class_interface_unregister(&iface);

	device_unregister(child);
	device_unregister(w1);
	KEXPECT(sysfs_has("devices/virtual/widgets"));
	device_unregister(w0);
	KEXPECT(!sysfs_has("devices/virtual/widgets")); // the glue went with its last member
	KEXPECT(!sysfs_has("dev/char/240:1"));
	class_destroy(widgets);
	KEXPECT(!sysfs_has("class/widgets"));
	pr_info("devmodel: classes, glue directories and class links as expected\n");
}

KTEST(devmodel_devname_slash)
{
	class_type* c = class_create("slashes");
	device* dev = class_dev(c, nullptr, "a!b", MKDEV(241, 0));
	KEXPECT(dev && uevent_has(dev, "DEVNAME=a/b\n"));
	device_unregister(dev);
	class_destroy(c);
}
