// Walking the devices bound to a driver, in binding order, as the bus
// walks do: from the device after start, stopping at the first non-zero
// result (or the first match, returned with a reference).
#include <tarvo/device.h>
#include <tarvo/errno.h>

#include "base.h"

namespace tarvo {

namespace {

void iter_from(device_driver* drv, device* start, klist_iter* it)
{
	klist_iter_init_node(&drv->private_part->devices, it,
			     start && start->private_part ? &start->private_part->knode_driver : nullptr);
}

} // namespace

int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device*, void*))
{
	if (!drv || !drv->private_part)
		return -EINVAL;
	klist_iter it;
	iter_from(drv, start, &it);
	int err = 0;
	while (!err)
		if (klist_node* n = klist_next(&it))
			err = fn(dev_of_knode_driver(n), data);
		else
			break;
	klist_iter_exit(&it);
	return err;
}

device* driver_find_device(device_driver* drv, device* start, const void* data,
			   int (*match)(device*, const void*))
{
	if (!drv || !drv->private_part)
		return nullptr;
	klist_iter it;
	iter_from(drv, start, &it);
	device* found = nullptr;
	while (klist_node* n = klist_next(&it))
		if (match(dev_of_knode_driver(n), data)) {
			found = get_device(dev_of_knode_driver(n));
			break;
		}
	klist_iter_exit(&it);
	return found;
}

} // namespace tarvo
