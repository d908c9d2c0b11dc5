// A bus's own files and object set, its drivers' files, and reordering a
// bus's device list so that parents come before their children's peers.
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/list.h>
#include <tarvo/spinlock.h>
#include <tarvo/sysfs.h>

#include "base.h"

namespace tarvo {

// Valid while the bus is registered: no reference is kept.
kset* bus_get_kset(const bus_type* bus)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	kset* k = &sp->subsys;
	subsys_put(sp);
	return k;
}

int bus_create_file(const bus_type* bus, const kobj_attribute* attr)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int err = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
	return err;
}

void bus_remove_file(const bus_type* bus, const kobj_attribute* attr)
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return;
	sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
}

int driver_create_file(const device_driver* drv, const kobj_attribute* attr)
{
	if (!drv || !drv->private_part)
		return -EINVAL;
	return sysfs_create_file(&drv->private_part->kobj, &attr->attr);
}

void driver_remove_file(const device_driver* drv, const kobj_attribute* attr)
{
	if (drv && drv->private_part)
		sysfs_remove_file(&drv->private_part->kobj, &attr->attr);
}

// Each device in turn goes before the first already placed one that
// compare(moved, placed) does not put after it, else at the end.
void bus_sort_breadthfirst(const bus_type* bus, int (*compare)(const device* a, const device* b))
{
	subsys_private* sp = bus_to_subsys(bus);
	if (!sp)
		return;
	klist* devices = &sp->klist_devices;
	LIST_HEAD(sorted);
	{
		SpinGuard guard(devices->lock);
		while (!list_empty(&devices->members)) {
			list_links* moving = devices->members.next;
			const device* a = dev_of_knode_bus(entry_of(moving, klist_node, link));
			list_del(moving);
			list_links* pos = sorted.next;
			for (; pos != &sorted; pos = pos->next)
				if (compare(a, dev_of_knode_bus(entry_of(pos, klist_node, link))) <= 0)
					break;
			list_add_tail(moving, pos); // before pos, or at the end
		}
		list_splice(&sorted, &devices->members);
	}
	subsys_put(sp);
}

} // namespace tarvo
