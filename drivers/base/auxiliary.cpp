// The auxiliary bus: names "<module>.<function>.<id>", matching on the
// part before the last '.', and the per-device "irqs" directory whose
// files, named by interrupt number, list the interrupts a function uses.
#include <tarvo/auxiliary_bus.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

namespace tarvo {

namespace {

// The length of the name before its last '.', or -1 without one.
int match_name_len(const char* name)
{
	const char* dot = strrchr(name, '.');
	return dot ? static_cast<int>(dot - name) : -1;
}

const auxiliary_device_id* auxiliary_match_id(const auxiliary_device_id* id, const auxiliary_device* auxdev)
{
	const char* name = dev_name(&auxdev->dev);
	const int len = match_name_len(name);
	if (len < 0)
		return nullptr;
	for (; id->name[0]; id++)
		if (strnlen(id->name, AUXILIARY_NAME_SIZE - 1) == static_cast<size_t>(len) &&
		    strncmp(name, id->name, static_cast<size_t>(len)) == 0)
			return id;
	return nullptr;
}

auxiliary_driver* to_auxiliary_drv(const device_driver* drv)
{
	return entry_of(const_cast<device_driver*>(drv), auxiliary_driver, driver);
}

int auxiliary_match(device* dev, const device_driver* drv)
{
	return auxiliary_match_id(to_auxiliary_drv(drv)->id_table, to_auxiliary_dev(dev)) != nullptr;
}

// Names made here always hold two dots; for any other the modalias is the whole name.
int auxiliary_uevent(const device* dev, uevent_env* env)
{
	const char* name = dev_name(dev);
	const int len = match_name_len(name);
	return add_uevent_var(env, "MODALIAS=%s%.*s", "auxiliary:", len < 0 ? static_cast<int>(strlen(name)) : len,
			      name);
}

int auxiliary_probe(device* dev)
{
	auxiliary_driver* drv = to_auxiliary_drv(dev->driver);
	auxiliary_device* auxdev = to_auxiliary_dev(dev);
	return drv->probe(auxdev, auxiliary_match_id(drv->id_table, auxdev));
}

void auxiliary_remove(device* dev)
{
	auxiliary_driver* drv = to_auxiliary_drv(dev->driver);
	if (drv->remove)
		drv->remove(to_auxiliary_dev(dev));
}

void auxiliary_shutdown(device* dev)
{
	if (!dev->driver)
		return;
	auxiliary_driver* drv = to_auxiliary_drv(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_auxiliary_dev(dev));
}

} // namespace

const bus_type auxiliary_bus_type = {
	.name = "auxiliary",
	.dev_name = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = auxiliary_match,
	.uevent = auxiliary_uevent,
	.probe = auxiliary_probe,
	.remove = auxiliary_remove,
	.shutdown = auxiliary_shutdown,
	.need_parent_lock = false,
};

int auxiliary_device_init(auxiliary_device* auxdev)
{
	if (!auxdev->dev.parent) {
		pr_err("%s:%s: auxiliary_device has a NULL dev->parent\n", "auxiliary", "auxiliary_device_init");
		return -EINVAL;
	}
	if (!auxdev->name) {
		pr_err("%s:%s: auxiliary_device has a NULL name\n", "auxiliary", "auxiliary_device_init");
		return -EINVAL;
	}
	auxdev->dev.bus = &auxiliary_bus_type;
	device_initialize(&auxdev->dev);
	mutex_init(&auxdev->sysfs.lock);
	return 0;
}

int __auxiliary_device_add(auxiliary_device* auxdev, const char* modname)
{
	device* dev = &auxdev->dev;
	if (!modname) {
		dev_err(dev, "auxiliary device modname is NULL\n");
		return -EINVAL;
	}
	if (int err = dev_set_name(dev, "%s.%s.%d", modname, auxdev->name, auxdev->id)) {
		dev_err(dev, "auxiliary device dev_set_name failed: %d\n", err);
		return err;
	}
	if (int err = device_add(dev)) {
		dev_err(dev, "adding auxiliary device failed!: %d\n", err);
		return err;
	}
	return 0;
}

device* auxiliary_find_device(device* start, const void* data, int (*match)(device*, const void*))
{
	return bus_find_device(&auxiliary_bus_type, start, data, match);
}

int __auxiliary_driver_register(auxiliary_driver* auxdrv, const char* modname)
{
	if (WARN_ON(!auxdrv->probe) || WARN_ON(!auxdrv->id_table))
		return -EINVAL;
	char* name = auxdrv->name ? kasprintf(GFP_KERNEL, "%s.%s", modname, auxdrv->name)
				  : kasprintf(GFP_KERNEL, "%s", modname);
	if (!name)
		return -ENOMEM;
	auxdrv->driver.name = name;
	auxdrv->driver.bus = &auxiliary_bus_type;
	if (int err = driver_register(&auxdrv->driver)) {
		kfree(name);
		auxdrv->driver.name = nullptr;
		return err;
	}
	return 0;
}

void auxiliary_driver_unregister(auxiliary_driver* auxdrv)
{
	driver_unregister(&auxdrv->driver);
	kfree(auxdrv->driver.name);
	auxdrv->driver.name = nullptr;
}

// --- The "irqs" directory ---------------------------------------------------------------------

struct auxiliary_irq_info {
	device_attribute sysfs_attr;
	char name[11];
};

static sysfs_attr* auxiliary_irq_attrs[] = {nullptr};
static const sysfs_attr_group auxiliary_irqs_group = {.name = "irqs", .attrs = auxiliary_irq_attrs};

static int auxiliary_irq_dir_prepare(auxiliary_device* auxdev)
{
	MutexGuard guard(auxdev->sysfs.lock);
	if (auxdev->sysfs.irq_dir_exists)
		return 0;
	if (int err = devm_device_add_group(&auxdev->dev, &auxiliary_irqs_group))
		return err;
	auxdev->sysfs.irq_dir_exists = true;
	xa_init(&auxdev->sysfs.irqs);
	return 0;
}

int auxiliary_device_sysfs_irq_add(auxiliary_device* auxdev, int irq)
{
	if (int err = auxiliary_irq_dir_prepare(auxdev))
		return err;
	auto* info = static_cast<auxiliary_irq_info*>(kzalloc(sizeof(auxiliary_irq_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	snprintf(info->name, sizeof(info->name), "%d", irq);
	info->sysfs_attr.attr.name = info->name;
	int err;
	{
		XaLockGuard guard(&auxdev->sysfs.irqs);
		err = __xa_insert(&auxdev->sysfs.irqs, static_cast<unsigned long>(irq), info, GFP_KERNEL);
	}
	if (!err) {
		err = sysfs_add_file_to_group(&auxdev->dev.kobj, &info->sysfs_attr.attr, auxiliary_irqs_group.name);
		if (err)
			(void)xa_erase(&auxdev->sysfs.irqs, static_cast<unsigned long>(irq));
	}
	if (err)
		kfree(info);
	return err;
}

void auxiliary_device_sysfs_irq_remove(auxiliary_device* auxdev, int irq)
{
	auto* info = auxdev->sysfs.irq_dir_exists ? static_cast<auxiliary_irq_info*>(xa_load(
							    &auxdev->sysfs.irqs, static_cast<unsigned long>(irq)))
						  : nullptr;
	if (!info) {
		dev_err(&auxdev->dev, "IRQ %d doesn't exist\n", irq);
		return;
	}
	sysfs_remove_file_from_group(&auxdev->dev.kobj, &info->sysfs_attr.attr, auxiliary_irqs_group.name);
	(void)xa_erase(&auxdev->sysfs.irqs, static_cast<unsigned long>(irq));
	kfree(info);
}

int auxiliary_bus_init()
{
	const int err = bus_register(&auxiliary_bus_type);
	WARN_ON(err);
	return err;
}

} // namespace tarvo
