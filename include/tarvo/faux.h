// The faux bus: a device for code that needs one in the device model but
// has no hardware; bound at once to the single driver "faux_driver".
#pragma once

#include <tarvo/device.h>

namespace tarvo {

struct faux_device {
	device dev;
};

struct faux_device_ops {
	int (*probe)(faux_device* faux_dev);
	void (*remove)(faux_device* faux_dev);
};

// The device (bound unless its probe failed), or null.
[[nodiscard]] faux_device* faux_device_create_with_groups(const char* name, device* parent,
							  const faux_device_ops* ops,
							  const sysfs_attr_group* const* groups);
[[nodiscard]] inline faux_device* faux_device_create(const char* name, device* parent, const faux_device_ops* ops)
{
	return faux_device_create_with_groups(name, parent, ops, nullptr);
}
void faux_device_destroy(faux_device* faux_dev);

[[nodiscard]] int faux_bus_init();

} // namespace tarvo
