// Device links: a consumer depends on a supplier. Managed links keep the
// consumer from probing before the supplier is bound, unbind consumers
// before their supplier, hold back the supplier's sync_state until all its
// consumers are bound, and show themselves in the "devlink" class.
//
// Locks: device_links_lock guards every link list and link state and the
// deferred sync list; it is taken inside a device's lock (the probe and
// unbind hooks run with the device locked) and never around a driver call.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>
#include <tarvo/sysfs.h>

#include "base.h"

namespace tarvo {

static DEFINE_MUTEX(device_links_lock);
static unsigned int sync_state_pause_count = 1; // under device_links_lock
static LIST_HEAD(deferred_sync);		  // under device_links_lock
workqueue* device_link_wq;

static constexpr u32 DL_ADD_VALID_FLAGS = 0x3bf;
static constexpr u32 DL_MANAGED_LINK_FLAGS = 0x3b2;

extern const class_type devlink_class;

void device_links_init(device* dev)
{
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
}

static bool sync_state_only(u32 flags)
{
	return (flags & ~(DL_FLAG_INFERRED | DL_FLAG_CYCLE)) == (DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_MANAGED);
}

static bool is_managed(const device_link* link) { return link->flags & DL_FLAG_MANAGED; }

static device_link* link_of_consumer_node(list_links* n) { return entry_of(n, device_link, s_node); }
static device_link* link_of_supplier_node(list_links* n) { return entry_of(n, device_link, c_node); }

bool device_has_sync_state(const device* dev)
{
	return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

// --- Dependencies ----------------------------------------------------------------------------

static bool device_is_ancestor(const device* dev, const device* target)
{
	for (const device* p = target->parent; p; p = p->parent)
		if (p == dev)
			return true;
	return false;
}

// Whether dev is target, an ancestor of it, or reaches it through children
// or consumers (sync-state-only links do not order anything).
static int device_is_dependent(device* dev, void* data)
{
	auto* target = static_cast<device*>(data);
	if (dev == target || device_is_ancestor(dev, target))
		return 1;
	if (int ret = device_for_each_child(dev, target, device_is_dependent))
		return ret;
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (sync_state_only(link->flags))
			continue;
		if (link->consumer == target || device_is_dependent(link->consumer, target))
			return 1;
	}
	return 0;
}

// --- sync_state -------------------------------------------------------------------------------------

// Queues dev when all its managed consumers are active.
static void queue_sync_state(device* dev, list_links* list)
{
	if (!device_has_sync_state(dev) || dev->state_synced || !list_empty(&dev->links.defer_sync))
		return;
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (is_managed(link) && link->status != DL_STATE_ACTIVE)
			return;
	}
	dev->state_synced = true;
	get_device(dev);
	list_add_tail(&dev->links.defer_sync, list);
}

static void defer_or_queue_sync_state(device* dev, list_links* list)
{
	if (!sync_state_pause_count) {
		queue_sync_state(dev, list);
	} else if (list_empty(&dev->links.defer_sync) && device_has_sync_state(dev)) {
		list_add_tail(&dev->links.defer_sync, &deferred_sync);
	}
}

// Calls the queued sync_states; links lock released. dont_lock is locked already.
static void flush_sync_list(list_links* list, device* dont_lock)
{
	while (!list_empty(list)) {
		device* dev = entry_of(list->next, device, links.defer_sync);
		list_del_init(&dev->links.defer_sync);
		if (dev != dont_lock)
			device_lock(dev);
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
		if (dev != dont_lock)
			device_unlock(dev);
		put_device(dev);
	}
}

void device_links_supplier_sync_state_pause()
{
	MutexGuard guard(device_links_lock);
	sync_state_pause_count++;
}

void device_links_supplier_sync_state_resume()
{
	LIST_HEAD(sync_list);
	mutex_lock(&device_links_lock);
	if (!sync_state_pause_count) {
		WARN(true, "Unmatched sync_state pause/resume!");
	} else if (--sync_state_pause_count == 0) {
		while (!list_empty(&deferred_sync)) {
			device* dev = entry_of(deferred_sync.next, device, links.defer_sync);
			list_del_init(&dev->links.defer_sync);
			queue_sync_state(dev, &sync_list);
		}
	}
	mutex_unlock(&device_links_lock);
	flush_sync_list(&sync_list, nullptr);
}

static int __init sync_state_resume_initcall()
{
	device_links_supplier_sync_state_resume();
	return 0;
}
late_initcall(sync_state_resume_initcall);

// --- Creation and deletion ------------------------------------------------------------------------

static const char* dev_bus_name(const device* dev)
{
	return dev->bus ? dev->bus->name : dev->dev_class ? dev->dev_class->name : "";
}

static device_link_state initial_state(const device* consumer, const device* supplier)
{
	switch (supplier->links.status) {
	case DL_DEV_PROBING:
		return consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
	case DL_DEV_DRIVER_BOUND:
		if (consumer->links.status == DL_DEV_PROBING)
			return DL_STATE_CONSUMER_PROBE;
		return consumer->links.status == DL_DEV_DRIVER_BOUND ? DL_STATE_ACTIVE : DL_STATE_AVAILABLE;
	case DL_DEV_UNBINDING:
		return DL_STATE_SUPPLIER_UNBIND;
	default:
		return DL_STATE_DORMANT;
	}
}

static void device_link_release_work(work_item* work)
{
	device_link* link = entry_of(work, device_link, rm_work);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

static void devlink_dev_release(device* dev)
{
	device_link* link = entry_of(dev, device_link, link_dev);
	INIT_WORK(&link->rm_work, device_link_release_work);
	(void)queue_work(device_link_wq ? device_link_wq : system_wq, &link->rm_work);
}

// The last reference: out of both lists, and the link's device goes.
static void device_link_delete(device_link* link)
{
	list_del(&link->s_node);
	list_del(&link->c_node);
	device_unregister(&link->link_dev);
}

static void device_link_put(device_link* link)
{
	if (refcount_dec_and_test(&link->refcount))
		device_link_delete(link);
}

static void device_link_drop_managed(device_link* link)
{
	link->flags &= ~DL_FLAG_MANAGED;
	link->status = DL_STATE_NONE;
	device_link_put(link);
}

// An existing link between the two widened to what the request needs.
static device_link* device_link_update(device_link* link, u32 flags, bool* reorder)
{
	if ((link->flags & DL_FLAG_INFERRED) && !(flags & DL_FLAG_INFERRED))
		link->flags &= ~DL_FLAG_INFERRED;
	if (flags & DL_FLAG_PM_RUNTIME) {
		link->flags |= DL_FLAG_PM_RUNTIME;
		if (flags & DL_FLAG_RPM_ACTIVE)
			link->rpm_active++;
	}
	if (flags & DL_FLAG_STATELESS) {
		refcount_inc(&link->refcount);
		link->flags |= DL_FLAG_STATELESS;
		return link;
	}
	if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
		if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
			link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
			link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
		}
	} else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
		link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
	}
	if (!is_managed(link)) {
		refcount_inc(&link->refcount);
		link->flags |= DL_FLAG_MANAGED;
		link->status = initial_state(link->consumer, link->supplier);
	}
	if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(flags & DL_FLAG_SYNC_STATE_ONLY)) {
		link->flags &= ~DL_FLAG_SYNC_STATE_ONLY;
		*reorder = true;
	}
	return link;
}

static device_link* device_link_create(device* consumer, device* supplier, u32 flags)
{
	auto* link = static_cast<device_link*>(kzalloc(sizeof(device_link), GFP_KERNEL));
	if (!link)
		return nullptr;
	refcount_set(&link->refcount, 1);
	link->rpm_active = 1 + ((flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE) ? 1 : 0);
	link->supplier = get_device(supplier);
	link->consumer = get_device(consumer);
	link->flags = flags;
	INIT_LIST_HEAD(&link->s_node);
	INIT_LIST_HEAD(&link->c_node);
	device_initialize(&link->link_dev);
	link->link_dev.dev_class = &devlink_class;
	link->link_dev.release = devlink_dev_release;
	int err = dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
			       dev_bus_name(consumer), dev_name(consumer));
	if (!err)
		err = device_add(&link->link_dev);
	if (err) {
		put_device(&link->link_dev); // the release frees the link
		return nullptr;
	}
	link->status = flags & DL_FLAG_STATELESS ? DL_STATE_NONE : initial_state(consumer, supplier);
	list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
	list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);
	return link;
}

static bool device_link_flags_valid(u32 flags)
{
	if (flags & ~DL_ADD_VALID_FLAGS)
		return false;
	if ((flags & DL_FLAG_STATELESS) && (flags & DL_MANAGED_LINK_FLAGS))
		return false;
	return !((flags & DL_FLAG_AUTOPROBE_CONSUMER) &&
		 (flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER)));
}

device_link* device_link_add(device* consumer, device* supplier, u32 flags)
{
	if (!consumer || !supplier || consumer == supplier || !device_link_flags_valid(flags))
		return nullptr;
	if (!(flags & DL_FLAG_STATELESS))
		flags |= DL_FLAG_MANAGED;
	if ((flags & DL_FLAG_SYNC_STATE_ONLY) && !sync_state_only(flags))
		return nullptr;
	MutexGuard guard(device_links_lock);
	if (!device_is_registered(supplier))
		return nullptr;
	if (!sync_state_only(flags) && device_is_dependent(consumer, supplier))
		return nullptr;
	if (sync_state_only(flags) && consumer->links.status != DL_DEV_NO_DRIVER &&
	    consumer->links.status != DL_DEV_PROBING)
		return nullptr;
	if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
		flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
	bool reorder = false;
	device_link* link = nullptr;
	list_links* pos;
	list_for_each(pos, &supplier->links.consumers)
	{
		device_link* existing = link_of_consumer_node(pos);
		if (existing->consumer == consumer) {
			link = device_link_update(existing, flags, &reorder);
			break;
		}
	}
	if (!link) {
		link = device_link_create(consumer, supplier, flags);
		reorder = link && !sync_state_only(flags);
	}
	if (reorder)
		device_reorder_to_tail(consumer);
	return link;
}

void device_link_del(device_link* link)
{
	MutexGuard guard(device_links_lock);
	if (link->flags & DL_FLAG_STATELESS)
		device_link_put(link);
	else if (!device_is_registered(link->consumer))
		device_link_drop_managed(link);
	else
		WARN(true, "Unable to drop a managed device link reference\n");
}

void device_link_remove(device* consumer, device* supplier)
{
	if (WARN_ON(consumer == supplier))
		return;
	device_link* found = nullptr;
	{
		MutexGuard guard(device_links_lock);
		list_links* pos;
		list_for_each(pos, &supplier->links.consumers)
		{
			if (link_of_consumer_node(pos)->consumer == consumer) {
				found = link_of_consumer_node(pos);
				break;
			}
		}
	}
	if (found)
		device_link_del(found);
}

void device_link_wait_removal()
{
	if (device_link_wq)
		flush_workqueue(device_link_wq);
}

// --- Hooks of probing and binding ----------------------------------------------------------------

// The consumer's probe deferred: links it moved to "consumer probe" go back.
static void device_links_missing_supplier(device* dev)
{
	list_links* pos;
	list_for_each(pos, &dev->links.suppliers)
	{
		device_link* link = link_of_supplier_node(pos);
		if (link->status != DL_STATE_CONSUMER_PROBE)
			continue;
		if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
			link->status = DL_STATE_AVAILABLE;
		} else {
			WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
			link->status = DL_STATE_DORMANT;
		}
	}
}

int device_links_check_suppliers(device* dev)
{
	int ret = 0;
	MutexGuard guard(device_links_lock);
	list_links* pos;
	list_for_each(pos, &dev->links.suppliers)
	{
		device_link* link = link_of_supplier_node(pos);
		if (!is_managed(link))
			continue;
		if (link->status != DL_STATE_AVAILABLE && !sync_state_only(link->flags)) {
			device_links_missing_supplier(dev);
			(void)dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
			ret = -EPROBE_DEFER;
			break;
		}
		link->status = DL_STATE_CONSUMER_PROBE;
	}
	dev->links.status = DL_DEV_PROBING;
	return ret;
}

void device_links_force_bind(device* dev)
{
	MutexGuard guard(device_links_lock);
	list_links *pos, *next;
	list_for_each_safe(pos, next, &dev->links.suppliers)
	{
		device_link* link = link_of_supplier_node(pos);
		if (!is_managed(link))
			continue;
		if (link->status != DL_STATE_AVAILABLE)
			device_link_drop_managed(link);
		else
			link->status = DL_STATE_CONSUMER_PROBE;
	}
	dev->links.status = DL_DEV_PROBING;
}

void device_links_driver_bound(device* dev)
{
	LIST_HEAD(sync_list);
	mutex_lock(&device_links_lock);
	list_links *pos, *next;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (!is_managed(link) || link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			continue;
		WARN_ON(link->status != DL_STATE_DORMANT);
		link->status = DL_STATE_AVAILABLE;
		if (link->flags & DL_FLAG_AUTOPROBE_CONSUMER)
			driver_deferred_probe_add(link->consumer);
	}
	defer_or_queue_sync_state(dev, &sync_list);
	list_for_each_safe(pos, next, &dev->links.suppliers)
	{
		device_link* link = link_of_supplier_node(pos);
		if (!is_managed(link))
			continue;
		device* supplier = link->supplier;
		if (sync_state_only(link->flags)) {
			device_link_drop_managed(link);
		} else {
			WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
			link->status = DL_STATE_ACTIVE;
		}
		defer_or_queue_sync_state(supplier, &sync_list);
	}
	dev->links.status = DL_DEV_DRIVER_BOUND;
	mutex_unlock(&device_links_lock);
	flush_sync_list(&sync_list, dev);
}

// Supplier links after the device lost (or never got) its driver.
static void device_links_suppliers_no_driver(device* dev)
{
	list_links *pos, *prev;
	for (pos = dev->links.suppliers.prev, prev = pos->prev; pos != &dev->links.suppliers;
	     pos = prev, prev = pos->prev) {
		device_link* link = link_of_supplier_node(pos);
		if (!is_managed(link))
			continue;
		if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
			device_link_drop_managed(link);
			continue;
		}
		if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
			continue;
		if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
			link->status = DL_STATE_AVAILABLE;
		} else {
			WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
			link->status = DL_STATE_DORMANT;
		}
	}
	dev->links.status = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(device* dev)
{
	MutexGuard guard(device_links_lock);
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		// Added by a consumer probing while this device probed: valid, but dormant.
		if (is_managed(link) && (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE))
			link->status = DL_STATE_DORMANT;
	}
	device_links_suppliers_no_driver(dev);
}

bool device_links_busy(device* dev)
{
	bool busy = false;
	MutexGuard guard(device_links_lock);
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (!is_managed(link))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
			busy = true;
			break;
		}
		link->status = DL_STATE_SUPPLIER_UNBIND;
	}
	dev->links.status = DL_DEV_UNBINDING;
	return busy;
}

// One step of unbinding the consumers: true when it dropped the lock and
// the walk must start over.
static bool unbind_one_consumer(device* dev)
{
	mutex_lock(&device_links_lock);
	list_links* pos;
	list_for_each(pos, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (!is_managed(link) || (link->flags & DL_FLAG_SYNC_STATE_ONLY))
			continue;
		const device_link_state status = link->status;
		if (status == DL_STATE_CONSUMER_PROBE) {
			mutex_unlock(&device_links_lock);
			wait_for_device_probe();
			return true;
		}
		link->status = DL_STATE_SUPPLIER_UNBIND;
		if (status == DL_STATE_ACTIVE) {
			device* consumer = get_device(link->consumer);
			mutex_unlock(&device_links_lock);
			device_release_driver(consumer);
			put_device(consumer);
			return true;
		}
	}
	mutex_unlock(&device_links_lock);
	return false;
}

void device_links_unbind_consumers(device* dev)
{
	while (unbind_one_consumer(dev)) {
	}
}

void device_links_driver_cleanup(device* dev)
{
	MutexGuard guard(device_links_lock);
	list_links *pos, *next;
	list_for_each_safe(pos, next, &dev->links.consumers)
	{
		device_link* link = link_of_consumer_node(pos);
		if (!is_managed(link))
			continue;
		WARN_ON(link->flags & DL_FLAG_AUTOREMOVE_CONSUMER);
		WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
		if (link->status == DL_STATE_SUPPLIER_UNBIND && (link->flags & DL_FLAG_AUTOREMOVE_SUPPLIER))
			device_link_drop_managed(link); // may be gone now
		else
			link->status = DL_STATE_DORMANT;
	}
	list_del_init(&dev->links.defer_sync);
	device_links_suppliers_no_driver(dev);
}

void device_links_purge(device* dev)
{
	if (dev->dev_class == &devlink_class)
		return;
	MutexGuard guard(device_links_lock);
	while (!list_empty(&dev->links.suppliers)) {
		device_link* link = link_of_supplier_node(dev->links.suppliers.prev);
		WARN_ON(link->status == DL_STATE_ACTIVE);
		device_link_delete(link);
	}
	while (!list_empty(&dev->links.consumers)) {
		device_link* link = link_of_consumer_node(dev->links.consumers.prev);
		WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
		device_link_delete(link);
	}
}

// --- The "devlink" class -------------------------------------------------------------------------

static device_link* link_of_dev(device* dev) { return entry_of(dev, device_link, link_dev); }

static ssize_t status_show(device* dev, device_attribute*, char* buf)
{
	static const char* const names[] = {"dormant", "available", "consumer probing", "active",
					    "supplier unbinding"};
	const int status = link_of_dev(dev)->status;
	const char* text = status == DL_STATE_NONE	     ? "not tracked"
			   : status >= 0 && status <= 4 ? names[status]
							: "unknown";
	return sysfs_emit(buf, "%s\n", text);
}

static ssize_t auto_remove_on_show(device* dev, device_attribute*, char* buf)
{
	const u32 flags = link_of_dev(dev)->flags;
	const char* text = flags & DL_FLAG_AUTOREMOVE_SUPPLIER	  ? "supplier unbind"
			   : flags & DL_FLAG_AUTOREMOVE_CONSUMER ? "consumer unbind"
								 : "never";
	return sysfs_emit(buf, "%s\n", text);
}

static ssize_t runtime_pm_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", (link_of_dev(dev)->flags & DL_FLAG_PM_RUNTIME) ? 1 : 0);
}

static ssize_t sync_state_only_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", (link_of_dev(dev)->flags & DL_FLAG_SYNC_STATE_ONLY) ? 1 : 0);
}

static device_attribute dev_attr_status = {{"status", 0444}, status_show, nullptr};
static device_attribute dev_attr_auto_remove_on = {{"auto_remove_on", 0444}, auto_remove_on_show, nullptr};
static device_attribute dev_attr_runtime_pm = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
static device_attribute dev_attr_sync_state_only = {{"sync_state_only", 0444}, sync_state_only_show, nullptr};
static sysfs_attr* devlink_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr,
				      &dev_attr_runtime_pm.attr, &dev_attr_sync_state_only.attr, nullptr};
static const sysfs_attr_group devlink_group = {.name = nullptr, .attrs = devlink_attrs};
static const sysfs_attr_group* const devlink_groups[] = {&devlink_group, nullptr};

const class_type devlink_class = {"devlink", nullptr, devlink_groups, nullptr, nullptr, nullptr,
				  nullptr, nullptr, nullptr};

// "consumer:<bus>:<name>" in the supplier's directory, "supplier:..." in the consumer's.
static char* link_entry_name(const char* role, const device* dev)
{
	return kasprintf(GFP_KERNEL, "%s:%s:%s", role, dev_bus_name(dev), dev_name(dev));
}

static int devlink_add_symlinks(device* dev)
{
	device_link* link = link_of_dev(dev);
	char* in_supplier = link_entry_name("consumer", link->consumer);
	char* in_consumer = link_entry_name("supplier", link->supplier);
	int err = in_supplier && in_consumer ? 0 : -ENOMEM;
	if (!err)
		err = sysfs_create_link(&dev->kobj, &link->supplier->kobj, "supplier");
	if (!err) {
		err = sysfs_create_link(&dev->kobj, &link->consumer->kobj, "consumer");
		if (!err) {
			err = sysfs_create_link(&link->supplier->kobj, &dev->kobj, in_supplier);
			if (!err) {
				err = sysfs_create_link(&link->consumer->kobj, &dev->kobj, in_consumer);
				if (err)
					sysfs_remove_link(&link->supplier->kobj, in_supplier);
			}
			if (err)
				sysfs_remove_link(&dev->kobj, "consumer");
		}
		if (err)
			sysfs_remove_link(&dev->kobj, "supplier");
	}
	kfree(in_supplier);
	kfree(in_consumer);
	return err;
}

static void devlink_remove_symlinks(device* dev)
{
	device_link* link = link_of_dev(dev);
	sysfs_remove_link(&dev->kobj, "consumer");
	sysfs_remove_link(&dev->kobj, "supplier");
	char* in_supplier = link_entry_name("consumer", link->consumer);
	char* in_consumer = link_entry_name("supplier", link->supplier);
	if (!in_supplier || !in_consumer) {
		WARN(true, "Unable to properly free device link symlinks!\n");
	} else {
		if (device_is_registered(link->consumer))
			sysfs_remove_link(&link->consumer->kobj, in_consumer);
		sysfs_remove_link(&link->supplier->kobj, in_supplier);
	}
	kfree(in_supplier);
	kfree(in_consumer);
}

static class_interface devlink_class_intf = {{nullptr, nullptr}, &devlink_class, devlink_add_symlinks,
					      devlink_remove_symlinks};

int devlink_class_init()
{
	if (int err = class_register(&devlink_class))
		return err;
	if (int err = class_interface_register(&devlink_class_intf)) {
		class_unregister(&devlink_class);
		return err;
	}
	return 0;
}

} // namespace tarvo
