// Buses and drivers: registration, the bus and driver directories with
// their control files, the bus device and driver lists, notifiers.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "base.h"

namespace tarvo {

static kset* bus_kset;
static kset* system_kset;

static subsys_private* to_subsys(kobject* kobj) { return entry_of(to_kset(kobj), subsys_private, subsys); }

subsys_private* bus_to_subsys(const bus_type* bus)
{
	if (!bus || !bus_kset)
		return nullptr;
	SpinGuard guard(bus_kset->list_lock);
	list_links* pos;
	list_for_each(pos, &bus_kset->list)
	{
		subsys_private* sp = to_subsys(entry_of(pos, kobject, entry));
		if (sp->bus == bus && kobject_get_unless_zero(&sp->subsys.kobj))
			return sp;
	}
	return nullptr;
}

void subsys_put(subsys_private* sp)
{
	if (sp)
		kobject_put(&sp->subsys.kobj);
}

// --- Bus directories ----------------------------------------------------------------------

static void bus_release(kobject* kobj) { kfree(to_subsys(kobj)); }

static const kobj_type bus_ktype = {bus_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

static int bus_uevent_filter(const kobject* kobj) { return kobj->ktype == &bus_ktype; }

static const kset_event_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

static subsys_private* attr_subsys(kobject* kobj) { return to_subsys(kobj); }

static ssize_t bus_uevent_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	int err = kobject_uevent_synthetic(kobj, buf, count);
	return err ? err : static_cast<ssize_t>(count);
}

static ssize_t autoprobe_show(kobject* kobj, kobj_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", attr_subsys(kobj)->drivers_autoprobe ? 1 : 0);
}

static ssize_t autoprobe_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	attr_subsys(kobj)->drivers_autoprobe = buf[0] != '0';
	return static_cast<ssize_t>(count);
}

// Names written to control files: a trailing newline is ignored.
static bool sysfs_name_eq(const char* name, const char* written)
{
	size_t n = strlen(name);
	return strncmp(name, written, n) == 0 && (written[n] == '\0' || (written[n] == '\n' && written[n + 1] == '\0'));
}

static int match_written_name(device* dev, const void* name)
{
	return sysfs_name_eq(dev_name(dev), static_cast<const char*>(name));
}

static ssize_t drivers_probe_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	const bus_type* bus = attr_subsys(kobj)->bus;
	device* dev = bus_find_device(bus, nullptr, buf, match_written_name);
	if (!dev)
		return -ENODEV;
	int err = dev->driver ? 0 : device_attach(dev);
	put_device(dev);
	return err < 0 ? -EINVAL : static_cast<ssize_t>(count);
}

static kobj_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
static kobj_attribute bus_attr_autoprobe = {{"drivers_autoprobe", 0644}, autoprobe_show, autoprobe_store};
static kobj_attribute bus_attr_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

int bus_register(const bus_type* bus)
{
	auto* sp = static_cast<subsys_private*>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
	if (!sp)
		return -ENOMEM;
	sp->bus = bus;
	init_rwsem(&sp->bus_notifier.rwsem);
	sp->drivers_autoprobe = true;
	INIT_LIST_HEAD(&sp->interfaces);
	mutex_init(&sp->subsys_mutex);
	klist_init(&sp->klist_devices, nullptr, nullptr);
	klist_init(&sp->klist_drivers, nullptr, nullptr);
	int err = kobject_set_name(&sp->subsys.kobj, "%s", bus->name);
	if (err) {
		kfree(sp);
		return err;
	}
	sp->subsys.kobj.kset = bus_kset;
	sp->subsys.kobj.ktype = &bus_ktype;
	err = kset_register(&sp->subsys);
	if (err) {
		kfree(sp);
		return err;
	}
	kobject* dir = &sp->subsys.kobj;
	err = sysfs_create_file(dir, &bus_attr_uevent.attr);
	if (!err) {
		sp->devices_kset = kset_create_and_add("devices", nullptr, dir);
		sp->drivers_kset = sp->devices_kset ? kset_create_and_add("drivers", nullptr, dir) : nullptr;
		if (!sp->drivers_kset)
			err = -ENOMEM;
	}
	if (!err)
		err = sysfs_create_file(dir, &bus_attr_probe.attr);
	if (!err)
		err = sysfs_create_file(dir, &bus_attr_autoprobe.attr);
	if (!err)
		err = sysfs_create_groups(dir, bus->bus_groups);
	if (err) {
		sysfs_remove_file(dir, &bus_attr_autoprobe.attr);
		sysfs_remove_file(dir, &bus_attr_probe.attr);
		kset_unregister(sp->drivers_kset);
		kset_unregister(sp->devices_kset);
		sysfs_remove_file(dir, &bus_attr_uevent.attr);
		kset_unregister(&sp->subsys);
		return err;
	}
	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;
}

void bus_unregister(const bus_type* bus)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return;
	if (device* root = sp->dev_root) {
		sp->dev_root = nullptr;
		device_unregister(root); // drops the one reference the root has left
	}
	kobject* dir = &sp->subsys.kobj;
	sysfs_remove_groups(dir, bus->bus_groups);
	sysfs_remove_file(dir, &bus_attr_autoprobe.attr);
	sysfs_remove_file(dir, &bus_attr_probe.attr);
	sysfs_remove_file(dir, &bus_attr_uevent.attr);
	kset_unregister(sp->drivers_kset);
	kset_unregister(sp->devices_kset);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

int bus_register_notifier(const bus_type* bus, notifier_block* nb)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int err = blocking_notifier_chain_register(&sp->bus_notifier, nb);
	subsys_put(sp);
	return err;
}

int bus_unregister_notifier(const bus_type* bus, notifier_block* nb)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int err = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
	subsys_put(sp);
	return err;
}

void bus_notify(device* dev, bus_notify_event event)
{
	subsys_private* sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	(void)blocking_notifier_call_chain(&sp->bus_notifier, event, dev);
	subsys_put(sp);
}

// --- Walking a bus ------------------------------------------------------------------------

int bus_for_each_dev(const bus_type* bus, device* start, void* data, int (*fn)(device*, void*))
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	klist_iter it;
	klist_iter_init_node(&sp->klist_devices, &it,
			     start && start->private_part ? &start->private_part->knode_bus : nullptr);
	int err = 0;
	while (!err)
		if (klist_node* n = klist_next(&it))
			err = fn(dev_of_knode_bus(n), data);
		else
			break;
	klist_iter_exit(&it);
	subsys_put(sp);
	return err;
}

device* bus_find_device(const bus_type* bus, device* start, const void* data, int (*match)(device*, const void*))
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	klist_iter it;
	klist_iter_init_node(&sp->klist_devices, &it,
			     start && start->private_part ? &start->private_part->knode_bus : nullptr);
	device* found = nullptr;
	while (klist_node* n = klist_next(&it)) {
		device* dev = dev_of_knode_bus(n);
		if (match(dev, data)) {
			found = get_device(dev);
			break;
		}
	}
	klist_iter_exit(&it);
	subsys_put(sp);
	return found;
}

int bus_for_each_drv(const bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver*, void*))
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	klist_iter it;
	klist_iter_init_node(&sp->klist_drivers, &it,
			     start && start->private_part ? &start->private_part->knode_bus : nullptr);
	int err = 0;
	while (!err)
		if (klist_node* n = klist_next(&it))
			err = fn(entry_of(n, driver_private, knode_bus)->driver, data);
		else
			break;
	klist_iter_exit(&it);
	subsys_put(sp);
	return err;
}

static int rescan_one(device* dev, void*)
{
	if (dev->driver)
		return 0;
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	int ret = device_attach(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	return ret < 0 ? ret : 0;
}

int bus_rescan_devices(const bus_type* bus) { return bus_for_each_dev(bus, nullptr, nullptr, rescan_one); }

// --- Devices on a bus -----------------------------------------------------------------------

int bus_add_device(device* dev)
{
	if (!dev->bus)
		return 0;
	subsys_private* sp = bus_to_subsys(dev->bus);
	if (!sp) {
		pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device", dev_name(dev),
		       dev->bus->name);
		return -EINVAL;
	}
	int err = device_add_groups(dev, dev->bus->dev_groups);
	if (!err) {
		err = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
		if (!err) {
			err = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
			if (!err) {
				klist_add_tail(&dev->private_part->knode_bus, &sp->klist_devices);
				return 0; // the reference stays until bus_remove_device
			}
			sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
		}
		device_remove_groups(dev, dev->bus->dev_groups);
	}
	subsys_put(sp);
	return err;
}

void bus_probe_device(device* dev)
{
	subsys_private* sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	if (sp->drivers_autoprobe)
		device_initial_probe(dev);
	subsys_put(sp);
	subsys_interfaces_add_dev(dev);
}

void bus_remove_device(device* dev)
{
	subsys_private* sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	subsys_interfaces_remove_dev(dev);
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->private_part->knode_bus))
		klist_del(&dev->private_part->knode_bus);
	device_release_driver(dev);
	subsys_put(sp); // this call's
	subsys_put(sp); // bus_add_device's
}

// --- Drivers ------------------------------------------------------------------------------------

static driver_private* to_driver_private(kobject* kobj) { return entry_of(kobj, driver_private, kobj); }

static void driver_release(kobject* kobj) { kfree(to_driver_private(kobj)); }

static const kobj_type driver_ktype = {driver_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

static ssize_t drv_uevent_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	int err = kobject_uevent_synthetic(kobj, buf, count);
	return err ? err : static_cast<ssize_t>(count);
}

static ssize_t bind_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	device_driver* drv = to_driver_private(kobj)->driver;
	device* dev = bus_find_device(drv->bus, nullptr, buf, match_written_name);
	ssize_t err = -ENODEV;
	if (dev && driver_match_device(drv, dev)) {
		err = device_driver_attach(drv, dev);
		if (err >= 0)
			err = static_cast<ssize_t>(count);
	}
	put_device(dev);
	return err;
}

static ssize_t unbind_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
	device_driver* drv = to_driver_private(kobj)->driver;
	device* dev = bus_find_device(drv->bus, nullptr, buf, match_written_name);
	ssize_t err = -ENODEV;
	if (dev && dev->driver == drv) {
		device_driver_detach(dev);
		err = static_cast<ssize_t>(count);
	}
	put_device(dev);
	return err;
}

static kobj_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};
static kobj_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
static kobj_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

static void klist_devices_get(klist_node* n) { get_device(dev_of_knode_driver(n)); }
static void klist_devices_put(klist_node* n) { put_device(dev_of_knode_driver(n)); }

int bus_add_driver(device_driver* drv)
{
	subsys_private* sp = bus_to_subsys(drv->bus);
	if (!sp)
		return -EINVAL;
	auto* priv = static_cast<driver_private*>(kzalloc(sizeof(driver_private), GFP_KERNEL));
	if (!priv) {
		subsys_put(sp);
		return -ENOMEM;
	}
	klist_init(&priv->devices, klist_devices_get, klist_devices_put);
	priv->driver = drv;
	drv->private_part = priv;
	priv->kobj.kset = sp->drivers_kset;
	int err = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (err) {
		kobject_put(&priv->kobj);
		drv->private_part = nullptr;
		subsys_put(sp);
		return err;
	}
	klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
	if (sp->drivers_autoprobe) {
		err = driver_attach(drv);
		if (err) {
			klist_remove(&priv->knode_bus);
			kobject_put(&priv->kobj);
			drv->private_part = nullptr;
			subsys_put(sp);
			return err;
		}
	}
	if (sysfs_create_file(&priv->kobj, &driver_attr_uevent.attr))
		pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	if (sysfs_create_groups(&priv->kobj, drv->bus->drv_groups))
		pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
	if (!drv->suppress_bind_attrs) {
		int bind_err = sysfs_create_file(&priv->kobj, &driver_attr_bind.attr);
		if (!bind_err) {
			bind_err = sysfs_create_file(&priv->kobj, &driver_attr_unbind.attr);
			if (bind_err)
				sysfs_remove_file(&priv->kobj, &driver_attr_bind.attr);
		}
		if (bind_err)
			pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
	return 0; // the bus reference stays with the driver
}

void bus_remove_driver(device_driver* drv)
{
	subsys_private* sp = bus_to_subsys(drv->bus);
	if (!sp)
		return;
	driver_private* priv = drv->private_part;
	if (!drv->suppress_bind_attrs) {
		sysfs_remove_file(&priv->kobj, &driver_attr_unbind.attr);
		sysfs_remove_file(&priv->kobj, &driver_attr_bind.attr);
	}
	sysfs_remove_groups(&priv->kobj, drv->bus->drv_groups);
	sysfs_remove_file(&priv->kobj, &driver_attr_uevent.attr);
	klist_remove(&priv->knode_bus);
	driver_detach(drv);
	drv->private_part = nullptr;
	kobject_put(&priv->kobj);
	subsys_put(sp); // this call's
	subsys_put(sp); // bus_add_driver's
}

device_driver* driver_find(const char* name, const bus_type* bus)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	kobject* k = kset_find_obj(sp->drivers_kset, name);
	subsys_put(sp);
	if (!k)
		return nullptr;
	device_driver* drv = to_driver_private(k)->driver;
	kobject_put(k); // drivers are not freed while registered
	return drv;
}

int driver_register(device_driver* drv)
{
	subsys_private* sp = bus_to_subsys(drv->bus);
	if (!sp) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus ? drv->bus->name : "(null)");
		return -EINVAL;
	}
	subsys_put(sp);
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver_find(drv->name, drv->bus)) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	if (int err = bus_add_driver(drv))
		return err;
	if (int err = sysfs_create_groups(&drv->private_part->kobj, drv->groups)) {
		bus_remove_driver(drv);
		return err;
	}
	(void)kobject_uevent(&drv->private_part->kobj, KOBJ_ADD);
	deferred_probe_extend_timeout();
	return 0;
}

void driver_unregister(device_driver* drv)
{
	if (!drv || !drv->private_part) {
		WARN(true, "Unexpected driver unregister!\n");
		return;
	}
	sysfs_remove_groups(&drv->private_part->kobj, drv->groups);
	bus_remove_driver(drv);
}

// --- System subsystems -------------------------------------------------------------------------

device* bus_get_dev_root(const bus_type* bus)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	device* root = get_device(sp->dev_root);
	subsys_put(sp);
	return root;
}

static void system_root_release(device* dev) { kfree(dev); }

// A bus and its root device named after it in parent: the bus's
// parentless devices go below the root, which carries the root files.
static int subsys_register(const bus_type* bus, const sysfs_attr_group* const* groups, kobject* parent)
{
	if (int err = bus_register(bus))
		return err;
	auto* root = parent ? static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL)) : nullptr;
	int err = root ? 0 : -ENOMEM;
	if (!err) {
		device_initialize(root);
		root->release = system_root_release;
		root->groups = groups;
		root->kobj.parent = parent;
		err = dev_set_name(root, "%s", bus->name);
		if (!err)
			err = device_add(root);
		if (err)
			put_device(root);
	}
	if (err) {
		bus_unregister(bus);
		return err;
	}
	subsys_private* sp = bus_to_subsys(bus);
	sp->dev_root = get_device(root);
	put_device(root); // device_add's registration holds it until bus_unregister
	subsys_put(sp);
	return 0;
}

int subsys_system_register(const bus_type* bus, const sysfs_attr_group* const* groups)
{
	return subsys_register(bus, groups, &system_kset->kobj);
}

int subsys_virtual_register(const bus_type* bus, const sysfs_attr_group* const* groups)
{
	return subsys_register(bus, groups, virtual_device_parent());
}

// --- Start-up ---------------------------------------------------------------------------------

int buses_init()
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset) {
		kset_unregister(bus_kset);
		bus_kset = nullptr;
		pr_err("%s: failed to create and add kset 'bus'\n", "buses_init");
		return -ENOMEM;
	}
	return 0;
}

} // namespace tarvo
