// Register, add, match, probe, defer, retry and unbind on a bus of the
// test's own, with managed resources released newest first and device
// links moving through their states.
#include "devmodel_fixture.h"

#include <cstring>

#include <tarvo/errno.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

int name_match(device* dev, const device_driver* drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

int hbus_uevent(const device* dev, uevent_env* env) { return add_uevent_var(env, "MODALIAS=hbus:%s", dev_name(dev)); }

const bus_type hbus = {"hbus", nullptr, nullptr, nullptr, nullptr, name_match, hbus_uevent, nullptr, nullptr,
		       nullptr, false};

// What each test driver's probe decides: 0, an error, or a deferral
// until another driver's device is bound.
struct behaviour {
	int result = 0;
	const char* needs_bound = nullptr; // a device name
};
behaviour plan[4];
device* bound_devices[8];

bool is_bound(const char* name)
{
	for (device* d : bound_devices)
		if (d && strcmp(dev_name(d), name) == 0)
			return true;
	return false;
}

void note_release(device*, void* res) { calls.push_back(std::string("release ") + *static_cast<const char**>(res)); }

void add_tagged_resource(device* dev, const char* tag)
{
	auto* res = static_cast<const char**>(__devres_alloc_node(note_release, sizeof(char*), GFP_KERNEL, -1, "tag"));
	*res = tag;
	devres_add(dev, res);
}

int probe_with(int index, device* dev)
{
	calls.push_back(std::string("probe ") + dev_name(dev));
	const behaviour& b = plan[index];
	if (b.needs_bound && !is_bound(b.needs_bound))
		return dev_err_probe(dev, -EPROBE_DEFER, "waiting for %s\n", b.needs_bound);
	if (b.result)
		return b.result;
	add_tagged_resource(dev, "first");
	add_tagged_resource(dev, "second");
	for (device*& slot : bound_devices)
		if (!slot) {
			slot = dev;
			break;
		}
	return 0;
}

void forget(device* dev)
{
	calls.push_back(std::string("remove ") + dev_name(dev));
	for (device*& slot : bound_devices)
		if (slot == dev)
			slot = nullptr;
}

int probe0(device* dev) { return probe_with(0, dev); }
int probe1(device* dev) { return probe_with(1, dev); }

device_driver make_driver(const char* name, int (*probe)(device*))
{
	return {name, &hbus, false, probe_strategy::force_sync, probe, forget, nullptr, nullptr, nullptr, nullptr};
}

struct Devmodel : DevmodelFixture {
	void SetUp() override
	{
		DevmodelFixture::SetUp();
		static bool registered = bus_register(&hbus) == 0;
		ASSERT_TRUE(registered);
		for (behaviour& b : plan)
			b = {};
		memset(bound_devices, 0, sizeof(bound_devices));
	}
	// A device of the bus, named; added when add is true.
	device* make_device(const char* name, bool add = true)
	{
		auto* dev = new device{};
		device_initialize(dev);
		dev->bus = &hbus;
		dev->release = [](device* d) { delete d; };
		EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
		if (add) {
			EXPECT_EQ(device_add(dev), 0);
		}
		return dev;
	}
};

TEST_F(Devmodel, RegisterAddMatchProbeAndUnbind)
{
	device_driver alpha = make_driver("alpha", probe0);
	device* dev = make_device("alpha0");
	EXPECT_EQ(dev->driver, nullptr);
	ASSERT_EQ(driver_register(&alpha), 0);
	EXPECT_EQ(driver_register(&alpha), -EBUSY);
	EXPECT_EQ(dev->driver, &alpha);
	EXPECT_TRUE(sysfs_exists("bus/hbus/devices/alpha0"));
	EXPECT_EQ(sysfs_link_target("devices/alpha0/driver"), "alpha");
	EXPECT_EQ(sysfs_link_target("bus/hbus/drivers/alpha/alpha0"), "alpha0");
	// The events: add, then bind carrying the driver and the bus's modalias.
	ASSERT_EQ(events_named("add@/devices/alpha0").size(), 1u);
	ASSERT_EQ(events_named("bind@/devices/alpha0").size(), 1u);
	const std::string bind = events_named("bind@/devices/alpha0")[0];
	EXPECT_NE(bind.find("|DRIVER=alpha|"), std::string::npos) << bind;
	EXPECT_NE(bind.find("|MODALIAS=hbus:alpha0"), std::string::npos) << bind;
	EXPECT_NE(read_attr(&dev->kobj, "uevent").find("DRIVER=alpha\nMODALIAS=hbus:alpha0\n"), std::string::npos);

	calls.clear();
	device_release_driver(dev);
	EXPECT_EQ(dev->driver, nullptr);
	EXPECT_FALSE(sysfs_exists("devices/alpha0/driver"));
	// Managed resources go newest first, after the driver's remove.
	EXPECT_EQ(calls, (std::vector<std::string>{"remove alpha0", "release second", "release first"}));
	EXPECT_EQ(events_named("unbind@/devices/alpha0").size(), 1u);
	device_unregister(dev);
	driver_unregister(&alpha);
	EXPECT_FALSE(sysfs_exists("bus/hbus/drivers/alpha"));
}

TEST_F(Devmodel, FailedProbeGoesOnAndReleasesWhatItTook)
{
	plan[0].result = -EIO;
	device_driver first = make_driver("gam", probe0);
	device_driver second = make_driver("gamma", probe1);
	ASSERT_EQ(driver_register(&first), 0);
	ASSERT_EQ(driver_register(&second), 0);
	device* dev = make_device("gamma0");
	// "gam" matches first and fails; "gamma" binds.
	EXPECT_EQ(calls, (std::vector<std::string>{"probe gamma0", "probe gamma0"}));
	EXPECT_EQ(dev->driver, &second);
	device_unregister(dev);
	driver_unregister(&second);
	driver_unregister(&first);
}

TEST_F(Devmodel, DeferredProbeIsRetriedWhenAnotherDeviceBinds)
{
	plan[1].needs_bound = "delta0";
	device_driver epsilon = make_driver("epsilon", probe1);
	device_driver delta = make_driver("delta", probe0);
	ASSERT_EQ(driver_register(&epsilon), 0);
	device* waiting = make_device("epsilon0");
	EXPECT_EQ(waiting->driver, nullptr);
	char text[256] = "";
	deferred_devices_text(text, sizeof(text));
	EXPECT_STREQ(text, "epsilon0\tepsilon: waiting for delta0\n");

	device* supplier = make_device("delta0");
	ASSERT_EQ(driver_register(&delta), 0);
	// Binding delta0 retried epsilon0, which now binds.
	EXPECT_EQ(waiting->driver, &epsilon);
	text[0] = '\0';
	deferred_devices_text(text, sizeof(text));
	EXPECT_STREQ(text, "");
	EXPECT_EQ(calls, (std::vector<std::string>{"probe epsilon0", "probe delta0", "probe epsilon0"}));

	calls.clear();
	driver_unregister(&epsilon);
	EXPECT_EQ(calls, (std::vector<std::string>{"remove epsilon0", "release second", "release first"}));
	device_unregister(waiting);
	device_unregister(supplier);
	driver_unregister(&delta);
}

std::string link_status(device_link* link) { return read_attr(&link->link_dev.kobj, "status"); }

TEST_F(Devmodel, ManagedLinkOrdersProbeAndUnbind)
{
	device_driver sup_drv = make_driver("sup", probe0);
	device_driver con_drv = make_driver("con", probe1);
	device* supplier = make_device("sup0");
	device* consumer = make_device("con0");
	device_link* link = device_link_add(consumer, supplier, DL_FLAG_AUTOPROBE_CONSUMER);
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->status, DL_STATE_DORMANT);
	EXPECT_EQ(link->flags, DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_MANAGED);
	EXPECT_EQ(device_link_add(consumer, supplier, DL_FLAG_AUTOPROBE_CONSUMER), link);
	EXPECT_EQ(link_status(link), "dormant\n");
	EXPECT_EQ(read_attr(&link->link_dev.kobj, "auto_remove_on"), "never\n");
	// The link's directories: both ends, and an entry at each end.
	EXPECT_TRUE(sysfs_exists("devices/virtual/devlink/hbus:sup0--hbus:con0/status"));
	EXPECT_EQ(sysfs_link_target("devices/virtual/devlink/hbus:sup0--hbus:con0/supplier"), "sup0");
	EXPECT_EQ(sysfs_link_target("devices/virtual/devlink/hbus:sup0--hbus:con0/consumer"), "con0");
	EXPECT_EQ(sysfs_link_target("devices/sup0/consumer:hbus:con0"), "hbus:sup0--hbus:con0");
	EXPECT_EQ(sysfs_link_target("devices/con0/supplier:hbus:sup0"), "hbus:sup0--hbus:con0");

	// The consumer's probe waits for the supplier.
	ASSERT_EQ(driver_register(&con_drv), 0);
	EXPECT_EQ(consumer->driver, nullptr);
	EXPECT_TRUE(calls.empty());
	char text[256] = "";
	deferred_devices_text(text, sizeof(text));
	EXPECT_STREQ(text, "con0\thbus: supplier sup0 not ready\n");

	// The supplier binds: available, and the consumer's retry makes it active.
	ASSERT_EQ(driver_register(&sup_drv), 0);
	EXPECT_EQ(supplier->driver, &sup_drv);
	EXPECT_EQ(consumer->driver, &con_drv);
	EXPECT_EQ(link->status, DL_STATE_ACTIVE);
	EXPECT_EQ(link_status(link), "active\n");

	// The consumer unbinds alone: the link is available again.
	device_release_driver(consumer);
	EXPECT_EQ(link->status, DL_STATE_AVAILABLE);
	ASSERT_EQ(device_attach(consumer), 1);
	EXPECT_EQ(link->status, DL_STATE_ACTIVE);

	// Unbinding the supplier unbinds the consumer first.
	calls.clear();
	device_release_driver(supplier);
	EXPECT_EQ(calls, (std::vector<std::string>{"remove con0", "release second", "release first", "remove sup0",
						   "release second", "release first"}));
	EXPECT_EQ(consumer->driver, nullptr);
	EXPECT_EQ(link->status, DL_STATE_DORMANT);

	// Deleting the consumer takes the link and its directories away.
	device_unregister(consumer);
	EXPECT_FALSE(sysfs_exists("devices/virtual/devlink/hbus:sup0--hbus:con0"));
	EXPECT_FALSE(sysfs_exists("devices/sup0/consumer:hbus:con0"));
	device_unregister(supplier);
	driver_unregister(&con_drv);
	driver_unregister(&sup_drv);
}

TEST_F(Devmodel, LinkRefusalsAndStatelessReferences)
{
	device* a = make_device("link_a");
	device* b = make_device("link_b");
	device* unregistered = make_device("link_c", false);
	struct {
		device *consumer, *supplier;
		u32 flags;
	} refused[] = {
		{a, a, 0},
		{a, nullptr, 0},
		{a, b, DL_FLAG_MANAGED},
		{a, b, 0x400},
		{a, b, DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE_CONSUMER},
		{a, b, DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER},
		{a, b, DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_AUTOPROBE_CONSUMER},
		{a, unregistered, 0},
	};
	for (const auto& r : refused)
		EXPECT_EQ(device_link_add(r.consumer, r.supplier, r.flags), nullptr) << std::hex << r.flags;

	device_link* link = device_link_add(a, b, DL_FLAG_STATELESS);
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->status, DL_STATE_NONE);
	EXPECT_EQ(link_status(link), "not tracked\n");
	// The reverse direction would make a cycle.
	EXPECT_EQ(device_link_add(b, a, 0), nullptr);
	// A stateless link added twice needs two deletions.
	EXPECT_EQ(device_link_add(a, b, DL_FLAG_STATELESS), link);
	device_link_del(link);
	EXPECT_TRUE(sysfs_exists("devices/link_a/supplier:hbus:link_b"));
	device_link_del(link);
	EXPECT_FALSE(sysfs_exists("devices/link_a/supplier:hbus:link_b"));
	put_device(unregistered);
	device_unregister(a);
	device_unregister(b);
}

int sync_states;
void count_sync_state(device*) { sync_states++; }

TEST_F(Devmodel, SyncStateWaitsForLateStartUpAndAllConsumers)
{
	device_driver sup_drv = make_driver("syncsup", probe0);
	sup_drv.sync_state = count_sync_state;
	device_driver con_drv = make_driver("synccon", probe1);
	device* supplier = make_device("syncsup0");
	device* c1 = make_device("synccon1");
	device* c2 = make_device("synccon2");
	ASSERT_NE(device_link_add(c1, supplier, DL_FLAG_AUTOPROBE_CONSUMER), nullptr);
	ASSERT_NE(device_link_add(c2, supplier, DL_FLAG_AUTOPROBE_CONSUMER), nullptr);
	ASSERT_EQ(driver_register(&sup_drv), 0);
	ASSERT_EQ(driver_register(&con_drv), 0);
	EXPECT_EQ(c1->driver, &con_drv);
	EXPECT_EQ(c2->driver, &con_drv);
	EXPECT_EQ(sync_states, 0); // still paused, as before late start-up
	device_links_supplier_sync_state_resume();
	EXPECT_EQ(sync_states, 1);
	device_release_driver(c2);
	ASSERT_EQ(device_attach(c2), 1);
	EXPECT_EQ(sync_states, 1); // once only
	device_unregister(c1);
	device_unregister(c2);
	device_unregister(supplier);
	driver_unregister(&con_drv);
	driver_unregister(&sup_drv);
}

TEST_F(Devmodel, MoveRenameAndOnline)
{
	device* home = root_device_register("home");
	device* away = root_device_register("away");
	device* dev = make_device("mover", false);
	dev->parent = home;
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_TRUE(sysfs_exists("devices/home/mover"));
	ASSERT_EQ(device_move(dev, away, DPM_ORDER_DEV_LAST), 0);
	EXPECT_FALSE(sysfs_exists("devices/home/mover"));
	EXPECT_TRUE(sysfs_exists("devices/away/mover"));
	EXPECT_EQ(dev->parent, away);
	EXPECT_EQ(devices_kset->list.prev, &dev->kobj.entry); // last in the device list
	EXPECT_EQ(device_find_child_by_name(home, "mover"), nullptr);
	device* found = device_find_child_by_name(away, "mover\n");
	EXPECT_EQ(found, dev);
	put_device(found);
	ASSERT_EQ(device_rename(dev, "moved"), 0);
	EXPECT_TRUE(sysfs_exists("devices/away/moved"));
	// Without on-lining callbacks of its bus a device has no "online" file and stays online.
	EXPECT_FALSE(sysfs_exists("devices/away/moved/online"));
	EXPECT_EQ(device_offline(dev), 0);
	device_unregister(dev);
	root_device_unregister(home);
	root_device_unregister(away);
}

} // namespace
