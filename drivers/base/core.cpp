// Device records: initialisation, naming, adding to and deleting from the
// device tree and sysfs, references and release, and the uevent
// environment every device sends.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/err.h>
#include <tarvo/kernfs.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "base.h"

namespace tarvo {

kset* devices_kset;
static kobject* dev_kobj;
static kobject* sysfs_dev_block_kobj;
static kobject* sysfs_dev_char_kobj;

const char* dev_name(const device* dev) { return dev->initial_name ? dev->initial_name : kobject_name(&dev->kobj); }

void device_lock(device* dev) { mutex_lock(&dev->lock); }
void device_unlock(device* dev) { mutex_unlock(&dev->lock); }

// --- Attribute operations of every device --------------------------------------------

static ssize_t dev_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
	auto* da = entry_of(attr, device_attribute, attr);
	if (!da->show)
		return -EIO;
	const ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
	if (ret >= static_cast<ssize_t>(SYSFS_PAGE))
		printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<void*>(da->show));
	return ret;
}

static ssize_t dev_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* da = entry_of(attr, device_attribute, attr);
	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

static const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

static void device_release(kobject* kobj)
{
	device* dev = kobj_to_dev(kobj);
	device_private* p = dev->private_part;
	// A device without a driver may still have gained resources.
	(void)devres_release_everything(dev);
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->dev_class && dev->dev_class->dev_release)
		dev->dev_class->dev_release(dev);
	else
		pr_err("Device '%s' does not have a release() function, it is broken and must be fixed. See the Tarvo "
		       "kernel-object guide.\n",
		       dev_name(dev));
	kfree(p);
}

static const kobj_type device_ktype = {
	.release = device_release,
	.attr_ops = &dev_sysfs_ops,
	.default_groups = nullptr,
	.child_namespace_ops = nullptr,
	.namespace_tag = nullptr,
	.owner_ids = nullptr,
};

// --- The uevent environment -------------------------------------------------------------

static bool is_device_kobj(const kobject* kobj) { return kobj->ktype == &device_ktype; }

static int dev_uevent_filter(const kobject* kobj)
{
	if (!is_device_kobj(kobj))
		return 0;
	const device* dev = kobj_to_dev(const_cast<kobject*>(kobj));
	return dev->bus || dev->dev_class;
}

static const char* dev_uevent_name(const kobject* kobj)
{
	const device* dev = kobj_to_dev(const_cast<kobject*>(kobj));
	if (dev->bus)
		return dev->bus->name;
	return dev->dev_class ? dev->dev_class->name : nullptr;
}

// The node name: the type's, else the device name with '!' as '/'.
static int dev_uevent_node(const device* dev, uevent_env* env)
{
	u16 mode = 0;
	u32 uid = 0, gid = 0;
	char* owned = dev->type && dev->type->node_name ? dev->type->node_name(dev, &mode, &uid, &gid) : nullptr;
	if (!owned && dev->dev_class && dev->dev_class->node_name)
		owned = dev->dev_class->node_name(dev, &mode);
	const char* name = owned;
	if (!name && strchr(dev_name(dev), '!')) {
		owned = kstrdup(dev_name(dev), GFP_KERNEL);
		if (!owned)
			return -ENOMEM;
		for (char* c = owned; (c = strchr(c, '!'));)
			*c = '/';
		name = owned;
	}
	if (!name)
		name = dev_name(dev);
	int err = add_uevent_var(env, "DEVNAME=%s", name);
	if (!err && mode)
		err = add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
	if (!err && uid)
		err = add_uevent_var(env, "DEVUID=%u", uid);
	if (!err && gid)
		err = add_uevent_var(env, "DEVGID=%u", gid);
	kfree(owned);
	return err;
}

static int dev_uevent(const kobject* kobj, uevent_env* env)
{
	const device* dev = kobj_to_dev(const_cast<kobject*>(kobj));
	if (MAJOR(dev->devt)) {
		if (add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt)) ||
		    add_uevent_var(env, "MINOR=%u", MINOR(dev->devt)) || dev_uevent_node(dev, env))
			return -ENOMEM;
	}
	if (dev->type && dev->type->name && add_uevent_var(env, "DEVTYPE=%s", dev->type->name))
		return -ENOMEM;
	if (dev->driver && add_uevent_var(env, "DRIVER=%s", dev->driver->name))
		return -ENOMEM;
	int ret = 0;
	if (dev->bus && dev->bus->uevent)
		ret = dev->bus->uevent(dev, env);
	if (dev->dev_class && dev->dev_class->dev_uevent)
		ret = dev->dev_class->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		ret = dev->type->uevent(dev, env);
	return ret;
}

static const kset_event_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// "uevent": reading shows the variables the device's events carry.
static ssize_t uevent_show(device* dev, device_attribute*, char* buf)
{
	kobject* top = &dev->kobj;
	while (!top->kset && top->parent)
		top = top->parent;
	kset* set = top->kset;
	if (!set || !set->event_ops || !set->event_ops->uevent)
		return 0;
	if (set->event_ops->filter && !set->event_ops->filter(&dev->kobj))
		return 0;
	auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	int len = 0;
	if (set->event_ops->uevent(&dev->kobj, env) == 0)
		for (u32 i = 0; i < env->var_count; i++)
			len += sysfs_emit_at(buf, len, "%s\n", env->vars[i]);
	kfree(env);
	return len;
}

static ssize_t uevent_store(device* dev, device_attribute*, const char* buf, size_t count)
{
	int err = kobject_uevent_synthetic(&dev->kobj, buf, count);
	if (err) {
		pr_err("%s: uevent: failed to send synthetic uevent: %d\n", dev_name(dev), err);
		return err;
	}
	return static_cast<ssize_t>(count);
}

static device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

static ssize_t dev_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

// --- Initialisation and naming ------------------------------------------------------------

void device_initialize(device* dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	mutex_init(&dev->lock);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	device_links_init(dev);
}

bool device_is_registered(const device* dev) { return dev->kobj.state & KOBJ_IN_SYSFS; }

int dev_set_name(device* dev, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_set_name_va(&dev->kobj, fmt, args);
	va_end(args);
	return err;
}

device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device* dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

bool kill_device(device* dev)
{
	if (dev->dead)
		return false;
	dev->dead = true;
	return true;
}

const char* dev_driver_string(const device* dev)
{
	const device_driver* drv = READ_ONCE(dev->driver);
	if (drv)
		return drv->name;
	return dev->bus ? dev->bus->name : "";
}

// --- Attribute files ---------------------------------------------------------------------------

int device_create_file(device* dev, const device_attribute* attr)
{
	if (!dev)
		return 0;
	if ((attr->attr.mode & 0222) && !attr->store)
		WARN(true, "Attribute %s: write permission without 'store'\n", attr->attr.name);
	if ((attr->attr.mode & 0444) && !attr->show)
		WARN(true, "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attribute* attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device* dev, const device_attribute* attr)
{
	return dev && sysfs_remove_file_self(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device* dev, const sysfs_bin_attr* attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device* dev, const sysfs_bin_attr* attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device* dev, const sysfs_attr_group* const* groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device* dev, const sysfs_attr_group* const* groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

static bool device_can_go_offline(const device* dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled;
}

static int device_add_attrs(device* dev)
{
	const class_type* cls = dev->dev_class;
	const device_type* type = dev->type;
	int err = cls ? device_add_groups(dev, cls->dev_groups) : 0;
	if (err)
		return err;
	err = type ? device_add_groups(dev, type->groups) : 0;
	if (!err) {
		err = device_add_groups(dev, dev->groups);
		if (!err && device_can_go_offline(dev)) {
			err = device_create_file(dev, &dev_attr_online);
			if (err)
				device_remove_groups(dev, dev->groups);
		}
		if (!err)
			return 0;
		if (type)
			device_remove_groups(dev, type->groups);
	}
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return err;
}

static void device_remove_attrs(device* dev)
{
	if (device_can_go_offline(dev))
		device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->dev_class)
		device_remove_groups(dev, dev->dev_class->dev_groups);
}

// --- Where a device's directory goes -------------------------------------------------------

static DEFINE_MUTEX(gdp_mutex); // glue directories and "virtual"
static kobject* virtual_dir;

static void glue_kset_release(kobject*) {}
static const kobj_type glue_kset_ktype = {glue_kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};
static void glue_dir_release(kobject* kobj) { kfree(kobj); }
static const kobj_type glue_dir_ktype = {glue_dir_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

kobject* virtual_device_parent()
{
	MutexGuard guard(gdp_mutex);
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

// The class's glue directory inside parent_kobj, reused or made, with a
// reference.
static kobject* class_glue_dir_get(subsys_private* sp, kobject* parent_kobj)
{
	MutexGuard guard(gdp_mutex);
	kset* glue = &sp->glue_dirs;
	if (!(glue->kobj.state & KOBJ_INITIALIZED))
		kobject_init(&glue->kobj, &glue_kset_ktype);
	{
		SpinGuard list_guard(glue->list_lock);
		list_links* pos;
		list_for_each(pos, &glue->list)
		{
			kobject* k = entry_of(pos, kobject, entry);
			if (k->parent == parent_kobj)
				if (kobject* found = kobject_get_unless_zero(k))
					return found;
		}
	}
	auto* dir = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
	if (!dir)
		return static_cast<kobject*>(ERR_PTR(-ENOMEM));
	kobject_init(dir, &glue_dir_ktype);
	dir->kset = glue;
	if (int err = kobject_add(dir, parent_kobj, "%s", sp->cls->name)) {
		kobject_put(dir);
		return static_cast<kobject*>(ERR_PTR(err));
	}
	return dir;
}

// Where the device's directory goes; a glue directory comes with a reference.
static kobject* get_device_parent(device* dev, device* parent)
{
	if (const class_type* cls = dev->dev_class) {
		kobject* parent_kobj;
		if (!parent)
			parent_kobj = virtual_device_parent();
		else if (parent->dev_class && !cls->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj)
			return static_cast<kobject*>(ERR_PTR(-ENOMEM));
		subsys_private* sp = class_to_subsys(cls);
		if (!sp)
			return static_cast<kobject*>(ERR_PTR(-EINVAL));
		kobject* glue = class_glue_dir_get(sp, parent_kobj);
		subsys_put(sp);
		return glue;
	}
	if (parent)
		return &parent->kobj;
	if (device* root = dev->bus ? bus_get_dev_root(dev->bus) : nullptr) {
		kobject* kobj = &root->kobj;
		put_device(root); // the root stays while its bus is registered
		return kobj;
	}
	return nullptr;
}

static bool is_glue_dir(const kobject* kobj) { return kobj && kobj->ktype == &glue_dir_ktype; }

// Drops a glue directory's placement reference; an emptied one goes.
static void put_device_parent(kobject* kobj)
{
	if (!is_glue_dir(kobj))
		return;
	MutexGuard guard(gdp_mutex);
	if (refcount_read(&kobj->refcount) == 1 && kobj->dir_node && RB_EMPTY_ROOT(&kobj->dir_node->dir.children))
		kobject_del(kobj);
	kobject_put(kobj);
}

// --- Class membership -------------------------------------------------------------------------

static int device_add_class_symlinks(device* dev)
{
	const class_type* cls = dev->dev_class;
	if (!cls)
		return 0;
	subsys_private* sp = class_to_subsys(cls);
	if (!sp)
		return 0;
	int err = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (!err && dev->parent)
		err = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
	if (!err)
		err = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (err) {
		if (dev->parent)
			sysfs_remove_link(&dev->kobj, "device");
		sysfs_remove_link(&dev->kobj, "subsystem");
	}
	subsys_put(sp);
	return err;
}

static void device_remove_class_symlinks(device* dev)
{
	subsys_private* sp = class_to_subsys(dev->dev_class);
	if (!sp)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&sp->subsys.kobj, dev_name(dev));
	subsys_put(sp);
}

static void class_add_member(device* dev)
{
	subsys_private* sp = class_to_subsys(dev->dev_class);
	if (!sp)
		return;
	MutexGuard guard(sp->subsys_mutex);
	klist_add_tail(&dev->private_part->knode_class, &sp->klist_devices);
	list_links* pos;
	list_for_each(pos, &sp->interfaces)
	{
		class_interface* iface = entry_of(pos, class_interface, node);
		if (iface->add_dev)
			(void)iface->add_dev(dev);
	}
	subsys_put(sp);
}

static void class_remove_member(device* dev)
{
	subsys_private* sp = class_to_subsys(dev->dev_class);
	if (!sp)
		return;
	MutexGuard guard(sp->subsys_mutex);
	list_links* pos;
	list_for_each(pos, &sp->interfaces)
	{
		class_interface* iface = entry_of(pos, class_interface, node);
		if (iface->remove_dev)
			iface->remove_dev(dev);
	}
	klist_del(&dev->private_part->knode_class);
	subsys_put(sp);
}

// --- Device numbers ----------------------------------------------------------------------------

static kobject* device_to_dev_kobj(device*) { return sysfs_dev_char_kobj; }

static int device_create_sys_dev_entry(device* dev)
{
	char devt_str[16];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(device* dev)
{
	char devt_str[16];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

static int device_add_devt(device* dev)
{
	if (!MAJOR(dev->devt))
		return 0;
	if (int err = device_create_file(dev, &dev_attr_dev))
		return err;
	if (int err = device_create_sys_dev_entry(dev)) {
		device_remove_file(dev, &dev_attr_dev);
		return err;
	}
	return 0;
}

static void device_remove_devt(device* dev)
{
	if (!MAJOR(dev->devt))
		return;
	device_remove_sys_dev_entry(dev);
	device_remove_file(dev, &dev_attr_dev);
}

// --- Adding and deleting ---------------------------------------------------------------------

static void klist_children_get(klist_node* n) { get_device(entry_of(n, device_private, knode_parent)->dev); }
static void klist_children_put(klist_node* n) { put_device(entry_of(n, device_private, knode_parent)->dev); }

static int device_private_init(device* dev)
{
	auto* p = static_cast<device_private*>(kzalloc(sizeof(device_private), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->dev = dev;
	klist_init(&p->children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&p->deferred_probe);
	dev->private_part = p;
	return 0;
}

static int device_set_final_name(device* dev)
{
	if (dev->initial_name) {
		if (int err = dev_set_name(dev, "%s", dev->initial_name))
			return err;
		dev->initial_name = nullptr;
	}
	if (kobject_name(&dev->kobj))
		return 0;
	if (dev->bus && dev->bus->dev_name)
		return dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	return -EINVAL;
}

int device_add(device* dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int err = 0;
	if (!dev->private_part)
		err = device_private_init(dev);
	if (!err)
		err = device_set_final_name(dev);
	if (err)
		goto name_error;
	{
		device* parent = get_device(dev->parent);
		kobject* kparent = get_device_parent(dev, parent);
		if (IS_ERR(kparent)) {
			err = static_cast<int>(PTR_ERR(kparent));
			goto parent_error;
		}
		// Without a parent the object keeps a place set beforehand (a bus's root).
		err = kobject_add(&dev->kobj, kparent ? kparent : dev->kobj.parent, nullptr);
		if (err)
			goto kobj_error;
		err = device_create_file(dev, &dev_attr_uevent);
		if (err)
			goto uevent_error;
		err = device_add_class_symlinks(dev);
		if (err)
			goto symlinks_error;
		err = device_add_attrs(dev);
		if (err)
			goto attrs_error;
		err = bus_add_device(dev);
		if (err)
			goto bus_error;
		err = device_add_devt(dev);
		if (err)
			goto devt_error;
		bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
		(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
		device_lock(dev);
		dev->ready_to_probe = true;
		device_unlock(dev);
		bus_probe_device(dev);
		if (parent)
			klist_add_tail(&dev->private_part->knode_parent, &parent->private_part->children);
		class_add_member(dev);
		put_device(dev);
		return 0;

	devt_error:
		dev->driver = nullptr; // taking it off the bus must release no driver
		bus_remove_device(dev);
	bus_error:
		device_remove_attrs(dev);
	attrs_error:
		device_remove_class_symlinks(dev);
	symlinks_error:
		device_remove_file(dev, &dev_attr_uevent);
	uevent_error:
		(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
		kobject_del(&dev->kobj);
	kobj_error:
		put_device_parent(kparent);
	parent_error:
		put_device(parent);
	}
name_error:
	kfree(dev->private_part);
	dev->private_part = nullptr;
	put_device(dev);
	return err;
}

int device_register(device* dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(device* dev)
{
	device* parent = dev->parent;
	device_lock(dev);
	(void)kill_device(dev);
	device_unlock(dev);
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	if (parent)
		klist_del(&dev->private_part->knode_parent);
	device_remove_devt(dev);
	if (dev->dev_class) {
		device_remove_class_symlinks(dev);
		class_remove_member(dev);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	device_links_purge(dev);
	driver_deferred_probe_del(dev);
	(void)devres_release_everything(dev);
	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject* placement = dev->kobj.parent;
	kobject_del(&dev->kobj);
	put_device_parent(placement);
	put_device(parent);
}

void device_unregister(device* dev)
{
	device_del(dev);
	put_device(dev);
}

// --- Device-list order -----------------------------------------------------------------------

static void device_list_move_tail(device* dev)
{
	kset* set = dev->kobj.kset;
	if (!set || list_empty(&dev->kobj.entry))
		return;
	SpinGuard guard(set->list_lock);
	list_move_tail(&dev->kobj.entry, &set->list);
}

static int reorder_child(device* dev, void*)
{
	device_reorder_to_tail(dev);
	return 0;
}

// Consumers, and everything below them, come after their suppliers (the
// links lock is held, so the link lists are steady).
void device_reorder_to_tail(device* dev)
{
	if (dev->dev_class && strcmp(dev->dev_class->name, "devlink") == 0)
		return;
	device_list_move_tail(dev);
	(void)device_for_each_child(dev, nullptr, reorder_child);
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = entry_of(pos, device_link, s_node);
		if (!(link->flags & DL_FLAG_SYNC_STATE_ONLY))
			device_reorder_to_tail(link->consumer);
	}
}

// --- Moving a device ----------------------------------------------------------------------

// The device-list order a move asks for (the lists' only order here is the
// global device list).
static void device_move_order(device* dev, device* new_parent, dpm_order order)
{
	kset* set = dev->kobj.kset;
	if (order == DPM_ORDER_NONE || !set)
		return;
	if (order == DPM_ORDER_DEV_LAST) {
		device_list_move_tail(dev);
		return;
	}
	if (!new_parent || list_empty(&dev->kobj.entry) || list_empty(&new_parent->kobj.entry))
		return;
	SpinGuard guard(set->list_lock);
	if (order == DPM_ORDER_DEV_AFTER_PARENT)
		list_move(&dev->kobj.entry, &new_parent->kobj.entry);
	else
		list_move_tail(&new_parent->kobj.entry, &dev->kobj.entry);
}

// A class device's "device" link follows its parent.
static int device_move_class_link(device* dev, device* new_parent)
{
	if (!dev->dev_class)
		return 0;
	sysfs_remove_link(&dev->kobj, "device");
	return new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
}

int device_move(device* dev, device* new_parent, dpm_order order)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	new_parent = get_device(new_parent);
	kobject* new_kobj = get_device_parent(dev, new_parent);
	int err = IS_ERR(new_kobj) ? static_cast<int>(PTR_ERR(new_kobj)) : 0;
	kobject* old_kobj = dev->kobj.parent;
	if (!err) {
		err = kobject_move(&dev->kobj, new_kobj);
		if (err)
			put_device_parent(new_kobj);
	}
	if (err) {
		put_device(new_parent);
		put_device(dev);
		return err;
	}
	device* old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_del(&dev->private_part->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->private_part->knode_parent, &new_parent->private_part->children);
	if (int link_err = device_move_class_link(dev, new_parent))
		pr_err("%s: device_move: cannot link to the new parent: %d\n", dev_name(dev), link_err);
	device_move_order(dev, new_parent, order);
	put_device_parent(old_kobj);
	put_device(old_parent);
	put_device(dev);
	return 0;
}

// --- Start-up ------------------------------------------------------------------------------

int devices_init()
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	sysfs_dev_block_kobj = dev_kobj ? kobject_create_and_add("block", dev_kobj) : nullptr;
	sysfs_dev_char_kobj = sysfs_dev_block_kobj ? kobject_create_and_add("char", dev_kobj) : nullptr;
	device_link_wq = sysfs_dev_char_kobj ? alloc_workqueue("device_link_wq", 0, 0) : nullptr;
	if (device_link_wq)
		return 0;
	kobject_put(sysfs_dev_char_kobj);
	kobject_put(sysfs_dev_block_kobj);
	kobject_put(dev_kobj);
	kset_unregister(devices_kset);
	return -ENOMEM;
}

} // namespace tarvo
