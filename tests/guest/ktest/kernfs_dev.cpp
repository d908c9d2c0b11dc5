// The device half of the kernfs tests (the device and file-layer headers
// cannot meet in one file): a class device "kfs0" of class "kfsclass" with
// the number 240:7 and a read-write attribute "knob".
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

#include "kernfs_dev.h"

using namespace tarvo;

namespace {

char knob_text[16] = "idle";

ssize_t knob_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%s\n", knob_text); }
ssize_t knob_store(device*, device_attribute*, const char* buf, size_t count)
{
	(void)strscpy(knob_text, buf, sizeof(knob_text));
	if (char* nl = strchr(knob_text, '\n'))
		*nl = '\0';
	return ssize_t(count);
}
const device_attribute knob = {{"knob", 0644}, knob_show, knob_store};

device* class_dev(const class_type* cls, const char* name, u32 devt)
{
	auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->dev_class = cls;
	dev->devt = devt;
	dev->release = [](device* d) { kfree(d); };
	if (dev_set_name(dev, "%s", name) || device_add(dev)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

class_type* kfs_class;

} // namespace

struct kfs_device {
	device* dev;
};

kfs_device* kfs_device_add()
{
	static kfs_device one;
	kfs_class = class_create("kfsclass");
	if (IS_ERR(kfs_class))
		return nullptr;
	one.dev = class_dev(kfs_class, "kfs0", MKDEV(240, 7));
	if (!one.dev || device_create_file(one.dev, &knob))
		return nullptr;
	return &one;
}

void kfs_device_notify_knob(kfs_device* d) { sysfs_notify(&d->dev->kobj, nullptr, "knob"); }
void kfs_device_remove_knob(kfs_device* d) { device_remove_file(d->dev, &knob); }

void kfs_device_drop(kfs_device* d)
{
	device_unregister(d->dev);
	class_destroy(kfs_class);
}
