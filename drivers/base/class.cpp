// Classes: /sys/class/<name> with a link to every member device, the
// member list, and interfaces told of each member.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "base.h"

namespace tarvo {

static kset* class_kset;

static subsys_private* to_class_subsys(kobject* kobj) { return entry_of(to_kset(kobj), subsys_private, subsys); }

subsys_private* class_to_subsys(const class_type* cls)
{
	if (!cls || !class_kset)
		return nullptr;
	SpinGuard guard(class_kset->list_lock);
	list_links* pos;
	list_for_each(pos, &class_kset->list)
	{
		subsys_private* sp = to_class_subsys(entry_of(pos, kobject, entry));
		if (sp->cls == cls && kobject_get_unless_zero(&sp->subsys.kobj))
			return sp;
	}
	return nullptr;
}

bool class_is_registered(const class_type* cls)
{
	subsys_private* sp = class_to_subsys(cls);
	subsys_put(sp);
	return sp != nullptr;
}

static void class_release(kobject* kobj)
{
	subsys_private* sp = to_class_subsys(kobj);
	if (sp->cls->class_release)
		sp->cls->class_release(sp->cls);
	kfree(sp);
}

static const kobj_type class_ktype = {class_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

static void klist_class_dev_get(klist_node* n) { get_device(dev_of_knode_class(n)); }
static void klist_class_dev_put(klist_node* n) { put_device(dev_of_knode_class(n)); }

int class_register(const class_type* cls)
{
	if (cls->ns_type && !cls->namespace_tag) {
		pr_err("%s: class '%s' does not have namespace\n", "class_register", cls->name);
		return -EINVAL;
	}
	if (!cls->ns_type && cls->namespace_tag) {
		pr_err("%s: class '%s' does not have ns_type\n", "class_register", cls->name);
		return -EINVAL;
	}
	auto* sp = static_cast<subsys_private*>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
	if (!sp)
		return -ENOMEM;
	klist_init(&sp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&sp->interfaces);
	INIT_LIST_HEAD(&sp->glue_dirs.list);
	spin_lock_init(&sp->glue_dirs.list_lock);
	mutex_init(&sp->subsys_mutex);
	sp->cls = cls;
	int err = kobject_set_name(&sp->subsys.kobj, "%s", cls->name);
	if (err) {
		kfree(sp);
		return err;
	}
	sp->subsys.kobj.kset = class_kset;
	sp->subsys.kobj.ktype = &class_ktype;
	err = kset_register(&sp->subsys);
	if (err) {
		kfree(sp);
		return err;
	}
	err = sysfs_create_groups(&sp->subsys.kobj, cls->class_groups);
	if (err) {
		kobject_del(&sp->subsys.kobj);
		kfree_const(sp->subsys.kobj.name);
		kfree(sp);
		return err;
	}
	return 0;
}

void class_unregister(const class_type* cls)
{
	subsys_private* sp = class_to_subsys(cls);
	if (!sp)
		return;
	sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

static void class_create_release(const class_type* cls) { kfree(cls); }

class_type* class_create(const char* name)
{
	auto* cls = static_cast<class_type*>(kzalloc(sizeof(class_type), GFP_KERNEL));
	if (!cls)
		return static_cast<class_type*>(ERR_PTR(-ENOMEM));
	cls->name = name;
	cls->class_release = class_create_release;
	if (int err = class_register(cls)) {
		kfree(cls);
		return static_cast<class_type*>(ERR_PTR(err));
	}
	return cls;
}

void class_destroy(const class_type* cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

// --- Walking the members -------------------------------------------------------------------

void class_dev_iter_init(class_dev_iter* iter, const class_type* cls, const device* start, const device_type* type)
{
	subsys_private* sp = class_to_subsys(cls);
	*iter = {};
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", cls);
		return;
	}
	klist_node* from = start && start->private_part ? &start->private_part->knode_class : nullptr;
	klist_iter_init_node(&sp->klist_devices, &iter->ki, from);
	iter->type = type;
	iter->sp = sp;
}

device* class_dev_iter_next(class_dev_iter* iter)
{
	if (!iter->sp)
		return nullptr;
	while (klist_node* n = klist_next(&iter->ki)) {
		device* dev = dev_of_knode_class(n);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
	return nullptr;
}

void class_dev_iter_exit(class_dev_iter* iter)
{
	if (!iter->sp)
		return;
	klist_iter_exit(&iter->ki);
	subsys_put(iter->sp);
}

int class_for_each_device(const class_type* cls, const device* start, void* data, int (*fn)(device*, void*))
{
	if (!cls)
		return -EINVAL;
	if (!class_is_registered(cls)) {
		WARN(true, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
		return -EINVAL;
	}
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	int err = 0;
	while (!err)
		if (device* dev = class_dev_iter_next(&iter))
			err = fn(dev, data);
		else
			break;
	class_dev_iter_exit(&iter);
	return err;
}

device* class_find_device(const class_type* cls, const device* start, const void* data,
			  int (*match)(device*, const void*))
{
	if (!cls)
		return nullptr;
	if (!class_is_registered(cls)) {
		WARN(true, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
		return nullptr;
	}
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device* found = nullptr;
	while (device* dev = class_dev_iter_next(&iter)) {
		if (match(dev, data)) {
			found = get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return found;
}

// --- Interfaces --------------------------------------------------------------------------------

int class_interface_register(class_interface* iface)
{
	if (!iface->cls)
		return -ENODEV;
	subsys_private* sp = class_to_subsys(iface->cls);
	if (!sp)
		return -EINVAL;
	MutexGuard guard(sp->subsys_mutex);
	list_add_tail(&iface->node, &sp->interfaces);
	if (iface->add_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
		while (device* dev = class_dev_iter_next(&iter))
			(void)iface->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	subsys_put(sp);
	return 0;
}

void class_interface_unregister(class_interface* iface)
{
	subsys_private* sp = class_to_subsys(iface->cls);
	if (!sp)
		return;
	MutexGuard guard(sp->subsys_mutex);
	if (iface->remove_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
		while (device* dev = class_dev_iter_next(&iter))
			iface->remove_dev(dev);
		class_dev_iter_exit(&iter);
	}
	list_del_init(&iface->node);
	subsys_put(sp);
}

// --- Compatibility classes: bare /sys/class directories of links --------------------------------

struct class_compat {
	kobject* kobj;
};

class_compat* class_compat_register(const char* name)
{
	auto* cls = static_cast<class_compat*>(kmalloc(sizeof(class_compat), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(class_compat* cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(class_compat* cls, device* dev, device* device_link)
{
	if (int err = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev)))
		return err;
	if (device_link) {
		if (int err = sysfs_create_link(&dev->kobj, &device_link->kobj, "device")) {
			sysfs_remove_link(cls->kobj, dev_name(dev));
			return err;
		}
	}
	return 0;
}

void class_compat_remove_link(class_compat* cls, device* dev, device* device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init()
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

} // namespace tarvo
