// The device model's debug files: "devices_deferred" lists each device
// whose probe asked to wait, with the reason its driver recorded;
// "device_component/<parent>" shows an aggregate and its components.
#include <tarvo/component.h>
#include <tarvo/dev_printk.h>
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/mount.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

int name_match(device* dev, const device_driver* drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

bus_type wait_bus = {"ktest_wait_bus", nullptr, nullptr, nullptr, nullptr, name_match, nullptr, nullptr, nullptr,
		     nullptr, false};

// One driver says why it waits, the other gives no reason.
int told_probe(device* dev) { return dev_err_probe(dev, -EPROBE_DEFER, "supplier %d missing\n", 7); }
int silent_probe(device*) { return -EPROBE_DEFER; }

device_driver told = {"told", &wait_bus, false, probe_strategy::force_sync, told_probe, nullptr, nullptr,
		      nullptr, nullptr, nullptr};
device_driver silent = {"silent", &wait_bus, false, probe_strategy::force_sync, silent_probe, nullptr, nullptr,
			nullptr, nullptr, nullptr};

void static_release(device*) {}

device told0, silent0;

void add_waiting(device* dev, const char* name)
{
	dev->bus = &wait_bus;
	dev->initial_name = name;
	dev->release = static_release;
	KEXPECT(device_register(dev) == 0 && !dev->driver);
}

} // namespace

KTEST(devmodel_devices_deferred)
{
	mount_view* m = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	KEXPECT(bus_register(&wait_bus) == 0 && driver_register(&told) == 0 && driver_register(&silent) == 0);
	add_waiting(&told0, "told0");
	add_waiting(&silent0, "silent0");
	wait_for_device_probe();

	static char text[1024];
	KEXPECT(read_text_in(m, "devices_deferred", text, sizeof(text)) > 0);
	pr_info("devmodel: devices_deferred reads \"%s\"\n", text);
	KEXPECT(strstr(text, "told0\ttold: supplier 7 missing\n") != nullptr);
	KEXPECT(strstr(text, "silent0\t\n") != nullptr);

	// A device that goes away leaves the list.
	device_unregister(&told0);
	KEXPECT(read_text_in(m, "devices_deferred", text, sizeof(text)) >= 0);
	KEXPECT(!strstr(text, "told0") && strstr(text, "silent0\t\n"));
	device_unregister(&silent0);
	KEXPECT(read_text_in(m, "devices_deferred", text, sizeof(text)) >= 0 && !strstr(text, "silent0"));

	driver_unregister(&silent);
	driver_unregister(&told);
	bus_unregister(&wait_bus);
	kern_unmount(m);
	pr_info("devmodel: deferred devices listed with their reasons as expected\n");
}

namespace {

int piece_bind(device*, device*, void*) { return 0; }
void piece_unbind(device*, device*, void*) {}
const component_ops piece_ops = {piece_bind, piece_unbind};
int whole_bind(device* parent) { return component_bind_all(parent, nullptr); }
void whole_unbind(device* parent) { component_unbind_all(parent, nullptr); }
const component_master_ops whole_ops = {whole_bind, whole_unbind};

// The text an aggregate's file should hold: rows of (name, status).
void expected_text(char* buf, size_t size, const char* parent_status, const char* const (*rows)[2], int n)
{
	static const char dashes[] = "-------------------------------------------------------------";
	size_t len = static_cast<size_t>(scnprintf(buf, size, "%-40s %20s\n%s\n%-40s %20s\n\n%-40s %20s\n%s\n",
						   "aggregate_device name", "status", dashes, "ktwhole",
						   parent_status, "device name", "status", dashes));
	for (int i = 0; i < n; i++)
		len += static_cast<size_t>(scnprintf(buf + len, size - len, "%-40s %20s\n", rows[i][0], rows[i][1]));
}

bool file_is(mount_view* m, const char* want)
{
	static char text[1024];
	const ssize_t n = read_text_in(m, "device_component/ktwhole", text, sizeof(text));
	if (n < 0) {
		pr_info("devmodel: device_component/ktwhole: error %zd\n", n);
		return false;
	}
	if (strcmp(text, want) == 0)
		return true;
	pr_info("devmodel: device_component/ktwhole reads \"%s\"\n", text);
	return false;
}

} // namespace

KTEST(devmodel_component_debugfs)
{
	mount_view* m = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	device* whole = root_device_register("ktwhole");
	device* a = root_device_register("ktpiece_a");
	device* b = root_device_register("ktpiece_b");
	component_match* match = nullptr;
	component_match_add(whole, &match, component_compare_dev, a);
	component_match_add(whole, &match, component_compare_dev, b);
	KEXPECT(component_master_add_with_match(whole, &whole_ops, match) == 0);
	KEXPECT(component_add(a, &piece_ops) == 0);

	static char want[1024];
	static const char* const waiting[][2] = {{"ktpiece_a", "not bound"}, {"(unknown)", "not registered"}};
	expected_text(want, sizeof(want), "not bound", waiting, 2);
	KEXPECT(file_is(m, want));
	KEXPECT(component_add(b, &piece_ops) == 0);
	static const char* const all[][2] = {{"ktpiece_a", "bound"}, {"ktpiece_b", "bound"}};
	expected_text(want, sizeof(want), "bound", all, 2);
	KEXPECT(file_is(m, want));

	component_master_del(whole, &whole_ops);
	static char text[64];
	KEXPECT(read_text_in(m, "device_component/ktwhole", text, sizeof(text)) == -ENOENT);
	component_del(a, &piece_ops);
	component_del(b, &piece_ops);
	root_device_unregister(a);
	root_device_unregister(b);
	root_device_unregister(whole);
	kern_unmount(m);
	pr_info("devmodel: aggregate debug file as expected\n");
}
