// A character device added with its device: the object for the device's
// number is parented to the device, found by number while it is there, and
// deleted with it. (Apart from fs_files.cpp: the device model's header
// spells device numbers itself.)
#include <tarvo/cdev.h>
#include <tarvo/device.h>
#include <tarvo/kobject.h>

#include "ktest.h"

namespace tarvo {

namespace {

void static_device_release(device*) {}

} // namespace

KTEST(fs_files_cdev_device)
{
	dev_t first = 0;
	KEXPECT(alloc_chrdev_region(&first, 0, 1, "ktest_devcdev") == 0);
	char_device* c = cdev_alloc();
	KEXPECT(c != nullptr);
	if (!c)
		return;
	static device dev;
	device_initialize(&dev);
	dev.initial_name = "ktest_devcdev0";
	dev.devt = first;
	dev.release = static_device_release;
	KEXPECT(cdev_device_add(c, &dev) == 0);
	KEXPECT(c->cd_parent == &dev.kobj);
	KEXPECT(c->cd_dev == first && c->cd_count == 1);
	cdev_device_del(c, &dev);
	put_device(&dev);
	unregister_chrdev_region(first, 1);
}

} // namespace tarvo
