// The faux bus: every device matches the one driver, probed synchronously,
// which forwards probe and remove to the creator's optional callbacks.
#include <tarvo/err.h>
#include <tarvo/faux.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

struct faux_object {
	faux_device faux_dev;
	const faux_device_ops* ops;
};

faux_object* to_faux_object(device* dev) { return entry_of(entry_of(dev, faux_device, dev), faux_object, faux_dev); }

device* faux_bus_root;

int faux_match(device*, const device_driver*) { return 1; }

int faux_probe(device* dev)
{
	faux_object* obj = to_faux_object(dev);
	return obj->ops && obj->ops->probe ? obj->ops->probe(&obj->faux_dev) : 0;
}

void faux_remove(device* dev)
{
	faux_object* obj = to_faux_object(dev);
	if (obj->ops && obj->ops->remove)
		obj->ops->remove(&obj->faux_dev);
}

const bus_type faux_bus_type = {
	.name = "faux",
	.dev_name = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = faux_match,
	.uevent = nullptr,
	.probe = faux_probe,
	.remove = faux_remove,
	.shutdown = nullptr,
	.need_parent_lock = false,
};

device_driver faux_driver = {"faux_driver", &faux_bus_type, true, probe_strategy::force_sync, nullptr, nullptr,
			     nullptr, nullptr, nullptr, nullptr};

void faux_device_release(device* dev) { kfree(to_faux_object(dev)); }

} // namespace

faux_device* faux_device_create_with_groups(const char* name, device* parent, const faux_device_ops* ops,
					    const sysfs_attr_group* const* groups)
{
	auto* obj = static_cast<faux_object*>(kzalloc(sizeof(faux_object), GFP_KERNEL));
	if (!obj)
		return nullptr;
	obj->ops = ops;
	device* dev = &obj->faux_dev.dev;
	device_initialize(dev);
	dev->release = faux_device_release;
	dev->parent = parent ? parent : faux_bus_root;
	dev->bus = &faux_bus_type;
	dev->groups = groups;
	int err = dev_set_name(dev, "%s", name);
	if (!err)
		err = device_add(dev);
	if (err) {
		pr_err("%s: device_add for faux device '%s' failed with %d\n", "faux_device_create_with_groups", name,
		       err);
		put_device(dev);
		return nullptr;
	}
	return &obj->faux_dev;
}

void faux_device_destroy(faux_device* faux_dev)
{
	if (!faux_dev)
		return;
	device_del(&faux_dev->dev);
	put_device(&faux_dev->dev);
}

int faux_bus_init()
{
	device* root = root_device_register("faux");
	if (IS_ERR(root))
		return static_cast<int>(PTR_ERR(root));
	int err = bus_register(&faux_bus_type);
	if (!err) {
		err = driver_register(&faux_driver);
		if (!err) {
			faux_bus_root = root;
			return 0;
		}
		bus_unregister(&faux_bus_type);
	}
	root_device_unregister(root);
	return err;
}

} // namespace tarvo
