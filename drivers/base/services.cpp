// Device services: walking and searching children, match predicates, bare
// class devices and root devices, renaming, on-lining, ready-made
// attribute operations, and the system-wide shutdown.
#include <tarvo/bug.h>
#include <tarvo/device_hotplug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "base.h"

namespace tarvo {

// --- Children -------------------------------------------------------------------------------

static device* dev_of_knode_parent(klist_node* n) { return entry_of(n, device_private, knode_parent)->dev; }

int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*))
{
	if (!parent || !parent->private_part)
		return 0;
	klist_iter it;
	klist_iter_init(&parent->private_part->children, &it);
	int ret = 0;
	while (klist_node* n = klist_next(&it)) {
		ret = fn(dev_of_knode_parent(n), data);
		if (ret)
			break;
	}
	klist_iter_exit(&it);
	return ret;
}

int device_for_each_child_reverse_from(device* parent, device* from, void* data, int (*fn)(device*, void*))
{
	if (!parent || !parent->private_part)
		return 0;
	klist_iter it;
	klist_iter_init_node(&parent->private_part->children, &it,
			     from && from->private_part ? &from->private_part->knode_parent : nullptr);
	int ret = 0;
	while (klist_node* n = klist_prev(&it)) {
		ret = fn(dev_of_knode_parent(n), data);
		if (ret)
			break;
	}
	klist_iter_exit(&it);
	return ret;
}

int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device*, void*))
{
	return device_for_each_child_reverse_from(parent, nullptr, data, fn);
}

device* device_find_child(device* parent, const void* data, int (*match)(device*, const void*))
{
	if (!parent || !parent->private_part)
		return nullptr;
	klist_iter it;
	klist_iter_init(&parent->private_part->children, &it);
	device* found = nullptr;
	while (klist_node* n = klist_next(&it)) {
		device* child = dev_of_knode_parent(n);
		if (match(child, data)) {
			found = get_device(child);
			break;
		}
	}
	klist_iter_exit(&it);
	return found;
}

device* device_find_child_by_name(device* parent, const char* name)
{
	return device_find_child(parent, name, device_match_name);
}

device* device_find_any_child(device* parent) { return device_find_child(parent, nullptr, device_match_any); }

// --- Match predicates ------------------------------------------------------------------------------

// Names compare as written to control files: a trailing newline is ignored.
int device_match_name(device* dev, const void* name)
{
	const char* want = static_cast<const char*>(name);
	const char* have = dev_name(dev);
	const size_t len = strlen(have);
	return strncmp(have, want, len) == 0 && (want[len] == '\0' || (want[len] == '\n' && !want[len + 1]));
}

int device_match_fwnode(device* dev, const void* fwnode) { return dev->fwnode && dev->fwnode == fwnode; }

int device_match_devt(device* dev, const void* devt) { return dev->devt == *static_cast<const u32*>(devt); }

int device_match_any(device*, const void*) { return 1; }

// --- Bare class devices and root devices ------------------------------------------------------------

static void device_create_release(device* dev) { kfree(dev); }

device* device_create_va(const class_type* cls, device* parent, u32 devt, void* drvdata,
			 const sysfs_attr_group* const* groups, const char* fmt, va_list args)
{
	auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev)
		return static_cast<device*>(ERR_PTR(-ENOMEM));
	device_initialize(dev);
	dev->devt = devt;
	dev->dev_class = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	int err = kobject_set_name_va(&dev->kobj, fmt, args);
	if (!err)
		err = device_add(dev);
	if (err) {
		put_device(dev);
		return static_cast<device*>(ERR_PTR(err));
	}
	return dev;
}

device* device_create_with_groups(const class_type* cls, device* parent, u32 devt, void* drvdata,
				  const sysfs_attr_group* const* groups, const char* fmt, ...)
{
	if (IS_ERR_OR_NULL(cls))
		return static_cast<device*>(ERR_PTR(-ENODEV));
	va_list args;
	va_start(args, fmt);
	device* dev = device_create_va(cls, parent, devt, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}

void device_destroy(const class_type* cls, u32 devt)
{
	device* dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

device* root_device_register(const char* name)
{
	auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev)
		return static_cast<device*>(ERR_PTR(-ENOMEM));
	device_initialize(dev);
	dev->release = device_create_release;
	int err = dev_set_name(dev, "%s", name);
	if (!err)
		err = device_add(dev);
	if (err) {
		put_device(dev);
		return static_cast<device*>(ERR_PTR(err));
	}
	return dev;
}

void root_device_unregister(device* dev) { device_unregister(dev); }

// --- Renaming -------------------------------------------------------------------------------------------

int device_rename(device* dev, const char* new_name)
{
	if (!dev)
		return -EINVAL;
	char* old_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_name)
		return -ENOMEM;
	subsys_private* sp = dev->dev_class ? class_to_subsys(dev->dev_class) : nullptr;
	int err = 0;
	if (dev->dev_class && !sp)
		err = -EINVAL;
	if (!err && sp)
		err = sysfs_rename_link_ns(&sp->subsys.kobj, &dev->kobj, old_name, new_name, nullptr);
	if (!err) {
		err = kobject_rename(&dev->kobj, new_name);
		if (err && sp)
			(void)sysfs_rename_link_ns(&sp->subsys.kobj, &dev->kobj, new_name, old_name, nullptr);
	}
	if (sp)
		subsys_put(sp);
	kfree(old_name);
	return err;
}

// --- On-lining --------------------------------------------------------------------------------------------

static DEFINE_MUTEX(device_hotplug_lock);

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

bool try_lock_device_hotplug() { return mutex_trylock(&device_hotplug_lock); }

static int child_blocks_offline(device* child, void*)
{
	if (child->bus && child->bus->online && child->bus->offline && !child->offline_disabled && !child->offline)
		return -EBUSY;
	return device_for_each_child(child, nullptr, child_blocks_offline);
}

// Under the device lock, when the bus can change it: 1 when already so.
static int device_set_online(device* dev, bool online)
{
	int ret = 0;
	device_lock(dev);
	if (dev->bus && dev->bus->online && dev->bus->offline) {
		if (dev->offline != online) {
			ret = 1;
		} else {
			ret = online ? dev->bus->online(dev) : dev->bus->offline(dev);
			if (!ret) {
				(void)kobject_uevent(&dev->kobj, online ? KOBJ_ONLINE : KOBJ_OFFLINE);
				dev->offline = !online;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_offline(device* dev)
{
	if (dev->offline_disabled)
		return -EPERM;
	if (int err = device_for_each_child(dev, nullptr, child_blocks_offline))
		return err;
	return device_set_online(dev, false);
}

int device_online(device* dev) { return device_set_online(dev, true); }

static ssize_t online_show(device* dev, device_attribute*, char* buf)
{
	device_lock(dev);
	const bool online = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", online ? 1u : 0u);
}

static ssize_t online_store(device* dev, device_attribute*, const char* buf, size_t count)
{
	bool val;
	if (int err = kstrtobool(buf, &val))
		return err;
	MutexGuard guard(device_hotplug_lock);
	const int ret = val ? device_online(dev) : device_offline(dev);
	return ret < 0 ? ret : static_cast<ssize_t>(count);
}

device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

// --- Ready-made attribute operations ----------------------------------------------------------------------

static void* ext_var(device_attribute* attr) { return entry_of(attr, dev_ext_attribute, attr)->var; }

ssize_t device_show_ulong(device*, device_attribute* attr, char* buf)
{
	return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long*>(ext_var(attr)));
}

ssize_t device_store_ulong(device*, device_attribute* attr, const char* buf, size_t count)
{
	unsigned long value;
	if (int err = kstrtoul(buf, 0, &value))
		return err;
	*static_cast<unsigned long*>(ext_var(attr)) = value;
	return static_cast<ssize_t>(count);
}

ssize_t device_show_int(device*, device_attribute* attr, char* buf)
{
	return sysfs_emit(buf, "%d\n", *static_cast<int*>(ext_var(attr)));
}

ssize_t device_store_int(device*, device_attribute* attr, const char* buf, size_t count)
{
	long value;
	if (int err = kstrtol(buf, 0, &value))
		return err;
	if (value > 0x7fffffffL || value < -0x7fffffffL - 1)
		return -EINVAL;
	*static_cast<int*>(ext_var(attr)) = static_cast<int>(value);
	return static_cast<ssize_t>(count);
}

ssize_t device_show_bool(device*, device_attribute* attr, char* buf)
{
	return sysfs_emit(buf, "%d\n", *static_cast<bool*>(ext_var(attr)) ? 1 : 0);
}

ssize_t device_store_bool(device*, device_attribute* attr, const char* buf, size_t count)
{
	if (kstrtobool(buf, static_cast<bool*>(ext_var(attr))) < 0)
		return -EINVAL;
	return static_cast<ssize_t>(count);
}

ssize_t device_show_string(device*, device_attribute* attr, char* buf)
{
	return sysfs_emit(buf, "%s\n", static_cast<const char*>(ext_var(attr)));
}

// --- Managed groups -----------------------------------------------------------------------------------

static void devm_attr_group_remove(device* dev, void* res)
{
	sysfs_remove_group(&dev->kobj, *static_cast<const sysfs_attr_group**>(res));
}

int devm_device_add_group(device* dev, const sysfs_attr_group* grp)
{
	auto* res = static_cast<const sysfs_attr_group**>(__devres_alloc_node(
		devm_attr_group_remove, sizeof(grp), GFP_KERNEL, -1, "devm_attr_group_remove"));
	if (!res)
		return -ENOMEM;
	if (int err = sysfs_create_group(&dev->kobj, grp)) {
		devres_free(res);
		return err;
	}
	*res = grp;
	devres_add(dev, res);
	return 0;
}

// --- Shutdown ---------------------------------------------------------------------------------------------

// The last device of the global list, taken off it with a reference.
static device* take_last_device()
{
	SpinGuard guard(devices_kset->list_lock);
	if (list_empty(&devices_kset->list))
		return nullptr;
	kobject* kobj = entry_of(devices_kset->list.prev, kobject, entry);
	device* dev = get_device(kobj_to_dev(kobj));
	list_del_init(&dev->kobj.entry);
	return dev;
}

void device_shutdown()
{
	wait_for_device_probe();
	device_block_probing();
	while (device* dev = take_last_device()) {
		device* parent = get_device(dev->parent);
		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
	}
}

} // namespace tarvo
