// The platform bus: device records with their resources claimed in the
// resource trees, naming by instance number, matching by override, name
// table or driver name, and the probe that refuses deferral when asked.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/idr.h>
#include <tarvo/irq.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "base.h"

namespace tarvo {

static ida platform_devid_ida;

static void platform_bus_release(device*) {}

device platform_bus = {};

// --- Device records ------------------------------------------------------------------------

// An allocated device: the record, then its name.
struct platform_object {
	platform_device pdev;
	char name[];
};

static void platform_device_release(device* dev)
{
	platform_device* pdev = to_platform_device(dev);
	kfree(dev->platform_data);
	kfree(pdev->resource);
	kfree(pdev->driver_override);
	kfree(entry_of(pdev, platform_object, pdev));
}

static void platform_device_setup(platform_device* pdev, const char* name, int id)
{
	pdev->name = name;
	pdev->id = id;
	device_initialize(&pdev->dev);
	pdev->platform_dma_mask = 0xffffffffull;
}

platform_device* platform_device_alloc(const char* name, int id)
{
	const size_t len = strlen(name) + 1;
	auto* pa = static_cast<platform_object*>(kzalloc(sizeof(platform_object) + len, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len);
	platform_device_setup(&pa->pdev, pa->name, id);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

int platform_device_add_resources(platform_device* pdev, const resource_range* res, unsigned int num)
{
	resource_range* copy = nullptr;
	if (res && num) {
		copy = static_cast<resource_range*>(kmemdup(res, sizeof(resource_range) * num, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = copy;
	pdev->num_resources = copy ? num : 0;
	return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size)
{
	void* copy = nullptr;
	if (data && size) {
		copy = kmemdup(data, size, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = copy;
	return 0;
}

static void platform_free_auto_id(platform_device* pdev)
{
	if (pdev->id_auto) {
		ida_free(&platform_devid_ida, static_cast<unsigned int>(pdev->id));
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

static int platform_device_set_name(platform_device* pdev)
{
	switch (pdev->id) {
	case PLATFORM_DEVID_NONE:
		return dev_set_name(&pdev->dev, "%s", pdev->name);
	case PLATFORM_DEVID_AUTO: {
		const int id = ida_alloc_range(&platform_devid_ida, 0, 0x7fffffff, GFP_KERNEL);
		if (id < 0)
			return id;
		pdev->id = id;
		pdev->id_auto = true;
		return dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, id);
	}
	default:
		return dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
	}
}

// The parent a resource is claimed in: its own, or the tree of its type.
static resource_range* resource_claim_parent(const resource_range* r)
{
	if (r->parent)
		return r->parent;
	if (resource_type(r) == IORESOURCE_MEM)
		return &iomem_resource;
	if (resource_type(r) == IORESOURCE_IO)
		return &ioport_resource;
	return nullptr;
}

static void platform_release_resources(platform_device* pdev, unsigned int count)
{
	while (count--) {
		resource_range* r = &pdev->resource[count];
		if (r->parent)
			(void)release_resource(r);
	}
}

int platform_device_add(platform_device* pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	int err = platform_device_set_name(pdev);
	unsigned int claimed = 0;
	for (; !err && claimed < pdev->num_resources; claimed++) {
		resource_range* r = &pdev->resource[claimed];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		resource_range* parent = resource_claim_parent(r);
		r->parent = nullptr;
		if (parent && insert_resource(parent, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", claimed, r);
			err = -EBUSY;
			break;
		}
	}
	if (!err)
		err = device_add(&pdev->dev);
	if (err) {
		platform_free_auto_id(pdev);
		platform_release_resources(pdev, claimed);
	}
	return err;
}

int platform_device_register(platform_device* pdev)
{
	platform_device_setup(pdev, pdev->name, pdev->id);
	return platform_device_add(pdev);
}

void platform_device_del(platform_device* pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	device_del(&pdev->dev);
	platform_free_auto_id(pdev);
	platform_release_resources(pdev, pdev->num_resources);
}

void platform_device_put(platform_device* pdev)
{
	if (!IS_ERR_OR_NULL(pdev))
		put_device(&pdev->dev);
}

void platform_device_unregister(platform_device* pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	platform_device_del(pdev);
	platform_device_put(pdev);
}

platform_device* platform_device_register_full(const platform_device_info* info)
{
	platform_device* pdev = platform_device_alloc(info->name, info->id);
	if (!pdev)
		return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
	pdev->dev.parent = info->parent;
	pdev->dev.fwnode = info->fwnode;
	if (info->dma_mask)
		pdev->platform_dma_mask = info->dma_mask;
	int err = platform_device_add_resources(pdev, info->res, info->num_res);
	if (!err)
		err = platform_device_add_data(pdev, info->data, info->size_data);
	if (!err)
		err = platform_device_add(pdev);
	if (err) {
		pdev->dev.fwnode = nullptr;
		platform_device_put(pdev);
		return static_cast<platform_device*>(ERR_PTR(err));
	}
	return pdev;
}

int platform_add_devices(platform_device** devs, int num)
{
	for (int i = 0; i < num; i++) {
		if (int err = platform_device_register(devs[i])) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return err;
		}
	}
	return 0;
}

// --- Resources and interrupts ---------------------------------------------------------------------

resource_range* platform_get_resource(platform_device* pdev, unsigned long type, unsigned int n)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		resource_range* r = &pdev->resource[i];
		if (type == resource_type(r) && n-- == 0)
			return r;
	}
	return nullptr;
}

resource_range* platform_get_mem_or_io(platform_device* pdev, unsigned int n)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		resource_range* r = &pdev->resource[i];
		if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && n-- == 0)
			return r;
	}
	return nullptr;
}

resource_range* platform_get_resource_byname(platform_device* pdev, unsigned long type, const char* name)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		resource_range* r = &pdev->resource[i];
		if (r->name && type == resource_type(r) && strcmp(r->name, name) == 0)
			return r;
	}
	return nullptr;
}

// An interrupt resource's number, its trigger applied to the interrupt.
static int platform_irq_of(platform_device* pdev, const resource_range* r)
{
	if (!r)
		return -ENXIO;
	const unsigned int trigger = static_cast<unsigned int>(r->flags & IORESOURCE_IRQ_TRIGGER_BITS);
	if (trigger & IRQ_STATE_TRIGGER_MASK) {
		irq_data* d = irq_get_irq_data(static_cast<unsigned int>(r->start));
		if (!d)
			return -ENXIO;
		irq_state_clear(d, IRQ_STATE_TRIGGER_MASK);
		irq_state_set(d, trigger & IRQ_STATE_TRIGGER_MASK);
	}
	if (r->start == 0) {
		dev_warn(&pdev->dev, "0 is an invalid IRQ number\n");
		return -EINVAL;
	}
	return static_cast<int>(r->start);
}

int platform_get_irq_optional(platform_device* pdev, unsigned int n)
{
	return platform_irq_of(pdev, platform_get_resource(pdev, IORESOURCE_IRQ, n));
}

int platform_get_irq(platform_device* pdev, unsigned int n)
{
	const int ret = platform_get_irq_optional(pdev, n);
	if (ret < 0)
		return dev_err_probe(&pdev->dev, ret, "IRQ index %u not found\n", n);
	return ret;
}

int platform_irq_count(platform_device* pdev)
{
	int count = 0;
	for (;;) {
		const int ret = platform_get_irq_optional(pdev, static_cast<unsigned int>(count));
		if (ret == -EPROBE_DEFER && count == 0)
			return ret;
		if (ret < 0)
			return count;
		count++;
	}
}

int platform_get_irq_byname_optional(platform_device* pdev, const char* name)
{
	return platform_irq_of(pdev, platform_get_resource_byname(pdev, IORESOURCE_IRQ, name));
}

int platform_get_irq_byname(platform_device* pdev, const char* name)
{
	const int ret = platform_get_irq_byname_optional(pdev, name);
	if (ret < 0)
		return dev_err_probe(&pdev->dev, ret, "IRQ %s not found\n", name);
	return ret;
}

// --- The bus -------------------------------------------------------------------------------------

static const platform_device_id* platform_match_id(const platform_device_id* id, const platform_device* pdev)
{
	for (; id->name[0]; id++)
		if (strcmp(pdev->name, id->name) == 0)
			return id;
	return nullptr;
}

static int platform_match(device* dev, const device_driver* drv)
{
	platform_device* pdev = to_platform_device(dev);
	const platform_driver* pdrv = to_platform_driver(drv);
	if (pdev->driver_override)
		return strcmp(pdev->driver_override, drv->name) == 0;
	if (pdrv->id_table) {
		pdev->id_entry = platform_match_id(pdrv->id_table, pdev);
		return pdev->id_entry != nullptr;
	}
	return strcmp(pdev->name, drv->name) == 0;
}

static int platform_uevent(const device* dev, uevent_env* env)
{
	return add_uevent_var(env, "MODALIAS=platform:%s", to_platform_device(const_cast<device*>(dev))->name);
}

static int platform_probe_fail(platform_device*) { return -ENXIO; }

static int platform_probe(device* dev)
{
	platform_driver* drv = to_platform_driver(dev->driver);
	platform_device* pdev = to_platform_device(dev);
	if (drv->probe == platform_probe_fail)
		return -ENXIO;
	int ret = drv->probe ? drv->probe(pdev) : 0;
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

static void platform_remove(device* dev)
{
	platform_driver* drv = to_platform_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_platform_device(dev));
}

static void platform_shutdown(device* dev)
{
	if (!dev->driver)
		return;
	platform_driver* drv = to_platform_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

static ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

// One driver's name, or empty for none; a trailing newline is dropped.
static ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
	if (count >= SYSFS_PAGE)
		return -EINVAL;
	size_t len = count;
	if (len && buf[len - 1] == '\n')
		len--;
	char* name = len ? kstrndup(buf, len, GFP_KERNEL) : nullptr;
	if (len && !name)
		return -ENOMEM;
	platform_device* pdev = to_platform_device(dev);
	device_lock(dev);
	char* old = pdev->driver_override;
	pdev->driver_override = name;
	device_unlock(dev);
	kfree(old);
	return static_cast<ssize_t>(count);
}

static ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
	device_lock(dev);
	const char* name = to_platform_device(dev)->driver_override;
	const ssize_t len = sysfs_emit(buf, "%s\n", name ? name : "(null)");
	device_unlock(dev);
	return len;
}

static device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
static device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
						    driver_override_store};
static sysfs_attr* platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
static const sysfs_attr_group platform_dev_group = {.name = nullptr, .attrs = platform_dev_attrs};
static const sysfs_attr_group* const platform_dev_groups[] = {&platform_dev_group, nullptr};

const bus_type platform_bus_type = {
	.name = "platform",
	.dev_name = nullptr,
	.bus_groups = nullptr,
	.dev_groups = platform_dev_groups,
	.drv_groups = nullptr,
	.match = platform_match,
	.uevent = platform_uevent,
	.probe = platform_probe,
	.remove = platform_remove,
	.shutdown = platform_shutdown,
	.need_parent_lock = false,
};

// --- Drivers ---------------------------------------------------------------------------------------

int platform_driver_register(platform_driver* drv)
{
	drv->driver.bus = &platform_bus_type;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->driver); }

int platform_register_drivers(platform_driver* const* drivers, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		if (int err = platform_driver_register(drivers[i])) {
			pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
			while (i--)
				platform_driver_unregister(drivers[i]);
			return err;
		}
	}
	return 0;
}

void platform_unregister_drivers(platform_driver* const* drivers, unsigned int count)
{
	while (count--)
		platform_driver_unregister(drivers[count]);
}

static int bound_to(device* dev, const void* drv) { return dev->driver == drv; }

device* platform_find_device_by_driver(device* start, const device_driver* drv)
{
	return bus_find_device(&platform_bus_type, start, drv, bound_to);
}

// A driver for devices that exist now only: later devices are never bound.
int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*))
{
	if (drv->driver.probe_type == probe_strategy::prefer_async) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
		       "__platform_driver_probe");
		return -EINVAL;
	}
	drv->driver.probe_type = probe_strategy::force_sync;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	int err = platform_driver_register(drv);
	if (err)
		return err;
	drv->probe = platform_probe_fail;
	device* any = platform_find_device_by_driver(nullptr, &drv->driver);
	if (!any) {
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	put_device(any);
	return 0;
}

// --- Start-up ---------------------------------------------------------------------------------------

int platform_bus_init()
{
	ida_init(&platform_devid_ida);
	device_initialize(&platform_bus);
	platform_bus.release = platform_bus_release;
	int err = dev_set_name(&platform_bus, "platform");
	if (!err)
		err = device_add(&platform_bus);
	if (err) {
		put_device(&platform_bus);
		return err;
	}
	err = bus_register(&platform_bus_type);
	if (err)
		device_unregister(&platform_bus);
	return err;
}

} // namespace tarvo
