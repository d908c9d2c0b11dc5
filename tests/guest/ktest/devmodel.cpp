// The device model on a bus of its own: a driver binds the devices it
// matches and their "driver" links appear; a probe that defers until
// another device is bound is retried when that happens; unbinding
// releases the driver's managed resources newest first.
#include <tarvo/device.h>
#include <tarvo/kernfs.h>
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
