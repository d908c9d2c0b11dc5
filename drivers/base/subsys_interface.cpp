// Subsystem interfaces: code told of every device of a bus, those present
// when it registers and those that come and go later. The bus's subsys
// mutex orders the interface list and the calls.
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>

#include "base.h"

namespace tarvo {

namespace {

// Calls fn for every device of the bus, in list order.
void each_device(subsys_private* sp, subsys_interface* sif, void (*fn)(device*, subsys_interface*))
{
	klist_iter it;
	klist_iter_init_node(&sp->klist_devices, &it, nullptr);
	while (klist_node* n = klist_next(&it))
		fn(dev_of_knode_bus(n), sif);
	klist_iter_exit(&it);
}

void add_one(device* dev, subsys_interface* sif)
{
	if (sif->add_dev)
		(void)sif->add_dev(dev, sif);
}

void remove_one(device* dev, subsys_interface* sif)
{
	if (sif->remove_dev)
		sif->remove_dev(dev, sif);
}

// The interfaces of the device's bus, told of it under the subsys mutex.
void tell_interfaces(device* dev, void (*fn)(device*, subsys_interface*))
{
	subsys_private* sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	{
		MutexGuard guard(sp->subsys_mutex);
		list_links* pos;
		list_for_each(pos, &sp->interfaces)
			fn(dev, entry_of(pos, subsys_interface, node));
	}
	subsys_put(sp);
}

} // namespace

int subsys_interface_register(subsys_interface* sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	subsys_private* sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return -EINVAL;
	{
		MutexGuard guard(sp->subsys_mutex);
		list_add_tail(&sif->node, &sp->interfaces);
		each_device(sp, sif, add_one);
	}
	subsys_put(sp);
	return 0;
}

void subsys_interface_unregister(subsys_interface* sif)
{
	if (!sif || !sif->subsys)
		return;
	subsys_private* sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return;
	{
		MutexGuard guard(sp->subsys_mutex);
		list_del_init(&sif->node);
		each_device(sp, sif, remove_one);
	}
	subsys_put(sp);
}

void subsys_interfaces_add_dev(device* dev) { tell_interfaces(dev, add_one); }
void subsys_interfaces_remove_dev(device* dev) { tell_interfaces(dev, remove_one); }

} // namespace tarvo
