// Subsystem interfaces told of a bus's devices, present and later, the
// walks over the devices bound to one driver, compatibility classes and
// device binary files.
#include "devmodel_fixture.h"

#include <cstring>

#include <tarvo/errno.h>

using namespace tarvo;

namespace {

int by_prefix(device* dev, const device_driver* drv) { return strncmp(dev_name(dev), drv->name, 2) == 0; }
bus_type ibus = {"ibus", nullptr, nullptr, nullptr, nullptr, by_prefix, nullptr, nullptr, nullptr, nullptr, false};
bus_type unregistered = {"nobus", nullptr, nullptr, nullptr, nullptr, by_prefix, nullptr, nullptr, nullptr, nullptr,
			 false};

std::string trace;
int note_add(device* dev, subsys_interface* sif)
{
	trace += std::string(sif->name) + "+" + dev_name(dev) + " ";
	return 0;
}
void note_remove(device* dev, subsys_interface* sif) { trace += std::string(sif->name) + "-" + dev_name(dev) + " "; }

int bound_ok(device*) { return 0; }

struct Interfaces : DevmodelFixture {
	void SetUp() override
	{
		DevmodelFixture::SetUp();
		static bool registered = bus_register(&ibus) == 0;
		ASSERT_TRUE(registered);
		trace.clear();
	}
	device* add(const char* name)
	{
		auto* dev = new device{};
		device_initialize(dev);
		dev->bus = &ibus;
		dev->release = [](device* d) { delete d; };
		EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
		EXPECT_EQ(device_add(dev), 0);
		return dev;
	}
};

TEST_F(Interfaces, ToldOfPresentAndLaterDevices)
{
	subsys_interface none = {"x", nullptr, {}, note_add, note_remove};
	subsys_interface lost = {"x", &unregistered, {}, note_add, note_remove};
	EXPECT_EQ(subsys_interface_register(nullptr), -ENODEV);
	EXPECT_EQ(subsys_interface_register(&none), -ENODEV);
	EXPECT_EQ(subsys_interface_register(&lost), -EINVAL);

	device* a = add("a1");
	device* b = add("b1");
	subsys_interface sif = {"s", &ibus, {}, note_add, nullptr};
	ASSERT_EQ(subsys_interface_register(&sif), 0);
	EXPECT_EQ(trace, "s+a1 s+b1 "); // in list order
	sif.remove_dev = note_remove;
	trace.clear();
	device* c = add("c1");
	EXPECT_EQ(trace, "s+c1 ");
	trace.clear();
	device_unregister(b);
	EXPECT_EQ(trace, "s-b1 ");
	trace.clear();
	subsys_interface_unregister(&sif);
	EXPECT_EQ(trace, "s-a1 s-c1 ");
	trace.clear();
	device_unregister(a);
	device_unregister(c);
	EXPECT_EQ(trace, ""); // gone from the list
}

int count_each(device*, void* data) { return ++*static_cast<int*>(data) == 2 ? 7 : 0; }
int named(device* dev, const void* name) { return strcmp(dev_name(dev), static_cast<const char*>(name)) == 0; }

TEST_F(Interfaces, DriverWalksGoInBindingOrder)
{
	device_driver drv = {"dd", &ibus, false, probe_strategy::force_sync, bound_ok, nullptr, nullptr, nullptr,
			     nullptr, nullptr};
	int n = 0;
	EXPECT_EQ(driver_for_each_device(&drv, nullptr, &n, count_each), -EINVAL); // not registered
	EXPECT_EQ(driver_find_device(&drv, nullptr, "dd1", named), nullptr);
	ASSERT_EQ(driver_register(&drv), 0);
	device* d1 = add("dd1");
	device* d2 = add("dd2");
	device* d3 = add("dd3");
	device* other = add("xx1");
	ASSERT_EQ(d3->driver, &drv);
	EXPECT_EQ(driver_for_each_device(&drv, nullptr, &n, count_each), 7); // stops at the second
	EXPECT_EQ(n, 2);
	n = 0;
	EXPECT_EQ(driver_for_each_device(&drv, d2, &n, count_each), 0); // only dd3 after dd2
	EXPECT_EQ(n, 1);
	device* found = driver_find_device(&drv, nullptr, "dd2", named);
	EXPECT_EQ(found, d2);
	put_device(found);
	EXPECT_EQ(driver_find_device(&drv, d2, "dd1", named), nullptr);
	EXPECT_EQ(driver_find_device(&drv, nullptr, "xx1", named), nullptr); // not bound to it
	for (device* d : {d1, d2, d3, other})
		device_unregister(d);
	driver_unregister(&drv);
}

} // namespace

namespace {

struct Compat : DevmodelFixture {};

TEST_F(Compat, BareClassDirectoryOfLinks)
{
	class_compat* cls = class_compat_register("ktcompat");
	ASSERT_NE(cls, nullptr);
	EXPECT_TRUE(sysfs_exists("class/ktcompat"));
	device* dev = root_device_register("ktcompat_dev");
	device* target = root_device_register("ktcompat_target");
	ASSERT_EQ(class_compat_create_link(cls, dev, target), 0);
	EXPECT_EQ(sysfs_link_target("class/ktcompat/ktcompat_dev"), "ktcompat_dev");
	EXPECT_EQ(sysfs_link_target("devices/ktcompat_dev/device"), "ktcompat_target");
	// A second "device" link fails and leaves no name link behind.
	class_compat* other = class_compat_register("ktcompat2");
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(class_compat_create_link(other, dev, target), -EEXIST);
	EXPECT_FALSE(sysfs_exists("class/ktcompat2/ktcompat_dev"));
	class_compat_remove_link(cls, dev, target);
	EXPECT_FALSE(sysfs_exists("class/ktcompat/ktcompat_dev"));
	EXPECT_FALSE(sysfs_exists("devices/ktcompat_dev/device"));
	class_compat_unregister(other);
	class_compat_unregister(cls);
	EXPECT_FALSE(sysfs_exists("class/ktcompat"));
	root_device_unregister(dev);
	root_device_unregister(target);
}

ssize_t blob_read(file*, kobject*, const sysfs_bin_attr*, char* buf, s64 off, size_t count)
{
	return 0;
}

TEST_F(Compat, DeviceBinaryFiles)
{
	device* dev = root_device_register("ktbin_dev");
	sysfs_bin_attr blob = {};
	blob.attr = {"blob", 0444};
	blob.size = 16;
	blob.read = blob_read;
	EXPECT_EQ(device_create_bin_file(nullptr, &blob), -EINVAL);
	ASSERT_EQ(device_create_bin_file(dev, &blob), 0);
	EXPECT_TRUE(sysfs_exists("devices/ktbin_dev/blob"));
	device_remove_bin_file(dev, &blob);
	EXPECT_FALSE(sysfs_exists("devices/ktbin_dev/blob"));
	root_device_unregister(dev);
}

} // namespace

namespace {

bus_type vbus = {"ktvbus", nullptr, nullptr, nullptr, nullptr, by_prefix, nullptr, nullptr, nullptr, nullptr, false};

TEST_F(Compat, VirtualSubsystemRootTakesParentlessDevices)
{
	ASSERT_EQ(subsys_virtual_register(&vbus, nullptr), 0);
	EXPECT_TRUE(sysfs_exists("devices/virtual/ktvbus"));
	auto* dev = new device{};
	device_initialize(dev);
	dev->bus = &vbus;
	dev->release = [](device* d) { delete d; };
	ASSERT_EQ(dev_set_name(dev, "vdev0"), 0);
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_TRUE(sysfs_exists("devices/virtual/ktvbus/vdev0"));
	device_unregister(dev);
	bus_unregister(&vbus);
	EXPECT_FALSE(sysfs_exists("bus/ktvbus"));
}

} // namespace

namespace {

bus_type fbus = {"ktfbus", nullptr, nullptr, nullptr, nullptr, by_prefix, nullptr, nullptr, nullptr, nullptr, false};

ssize_t says_hello(kobject*, kobj_attribute*, char* buf)
{
	memcpy(buf, "hello\n", 7);
	return 6;
}
kobj_attribute hello = {{"hello", 0444}, says_hello, nullptr};

// Devices named "<depth><letter>": shallower first.
int by_depth(const device* a, const device* b) { return dev_name(a)[0] - dev_name(b)[0]; }
int append_name(device* dev, void* out)
{
	*static_cast<std::string*>(out) += dev_name(dev);
	*static_cast<std::string*>(out) += " ";
	return 0;
}

TEST_F(Compat, BusAndDriverFilesAndSorting)
{
	EXPECT_EQ(bus_create_file(&fbus, &hello), -EINVAL);
	EXPECT_EQ(bus_get_kset(&fbus), nullptr);
	ASSERT_EQ(bus_register(&fbus), 0);
	kset* k = bus_get_kset(&fbus);
	ASSERT_NE(k, nullptr);
	EXPECT_STREQ(k->kobj.name, "ktfbus");
	ASSERT_EQ(bus_create_file(&fbus, &hello), 0);
	EXPECT_EQ(read_attr(&k->kobj, "hello"), "hello\n");
	bus_remove_file(&fbus, &hello);
	EXPECT_FALSE(sysfs_exists("bus/ktfbus/hello"));

	device_driver drv = {"zz", &fbus, false, probe_strategy::force_sync, nullptr, nullptr, nullptr, nullptr,
			     nullptr, nullptr};
	EXPECT_EQ(driver_create_file(&drv, &hello), -EINVAL);
	ASSERT_EQ(driver_register(&drv), 0);
	ASSERT_EQ(driver_create_file(&drv, &hello), 0);
	EXPECT_TRUE(sysfs_exists("bus/ktfbus/drivers/zz/hello"));
	driver_remove_file(&drv, &hello);
	EXPECT_FALSE(sysfs_exists("bus/ktfbus/drivers/zz/hello"));
	driver_unregister(&drv);

	std::vector<device*> devs;
	for (const char* name : {"2a", "1a", "3a", "1b", "2b"}) {
		auto* dev = new device{};
		device_initialize(dev);
		dev->bus = &fbus;
		dev->release = [](device* d) { delete d; };
		EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
		EXPECT_EQ(device_add(dev), 0);
		devs.push_back(dev);
	}
	bus_sort_breadthfirst(&fbus, by_depth);
	std::string order;
	EXPECT_EQ(bus_for_each_dev(&fbus, nullptr, &order, append_name), 0);
	EXPECT_EQ(order, "1b 1a 2b 2a 3a "); // equal depths: the later one goes first
	for (device* d : devs)
		device_unregister(d);
	bus_unregister(&fbus);
}

} // namespace
