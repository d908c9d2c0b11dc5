// Character devices that come with a device of the device model: the
// object for the device's number, parented to the device.
#include <tarvo/cdev.h>
#include <tarvo/device.h>

namespace tarvo {

int cdev_device_add(char_device* c, device* dev)
{
	if (dev->devt) {
		cdev_set_parent(c, &dev->kobj);
		int err = cdev_add(c, dev->devt, 1);
		if (err)
			return err;
	}
	int err = device_add(dev);
	if (err && dev->devt)
		cdev_del(c);
	return err;
}

void cdev_device_del(char_device* c, device* dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(c);
}

} // namespace tarvo
