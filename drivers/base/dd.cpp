// Probing and binding: matching drivers to devices, the probe sequence
// with its undo, binding and unbinding, and deferred probing: devices whose
// probe asked to wait are retried whenever another device binds.
#include <tarvo/async.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/wait.h>
#include <tarvo/workqueue.h>

#include "base.h"

namespace tarvo {

// --- Deferred probing state ------------------------------------------------------------------

static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list); // under deferred_probe_mutex
static LIST_HEAD(deferred_probe_active_list);  // under deferred_probe_mutex
static int deferred_trigger_count;
static bool driver_deferred_probe_enable;
static bool initcalls_done;
static int driver_deferred_probe_timeout = 10; // seconds; 0 or less: never
static bool defer_all_probes;
static int probe_count;
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

static void deferred_probe_work_func(work_item*);
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);
static void deferred_probe_timeout_work_func(work_item*);
static delayed_work deferred_probe_timeout_work;

static void deferred_probe_work_func(work_item*)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		device_private* p = entry_of(deferred_probe_active_list.next, device_private, deferred_probe);
		device* dev = get_device(p->dev);
		list_del_init(&p->deferred_probe);
		kfree(p->deferred_probe_reason);
		p->deferred_probe_reason = nullptr;
		mutex_unlock(&deferred_probe_mutex);
		bus_probe_device(dev);
		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_add(device* dev)
{
	if (!dev->can_match)
		return;
	MutexGuard guard(deferred_probe_mutex);
	if (list_empty(&dev->private_part->deferred_probe))
		list_add_tail(&dev->private_part->deferred_probe, &deferred_probe_pending_list);
}

void driver_deferred_probe_del(device* dev)
{
	if (!dev->private_part)
		return;
	MutexGuard guard(deferred_probe_mutex);
	list_del_init(&dev->private_part->deferred_probe);
	kfree(dev->private_part->deferred_probe_reason);
	dev->private_part->deferred_probe_reason = nullptr;
}

void driver_deferred_probe_trigger()
{
	if (!driver_deferred_probe_enable)
		return;
	{
		MutexGuard guard(deferred_probe_mutex);
		__atomic_add_fetch(&deferred_trigger_count, 1, __ATOMIC_RELAXED);
		list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	}
	schedule_work(&deferred_probe_work);
}

void device_set_deferred_probe_reason(device* dev, const char* reason)
{
	char* text = kasprintf(GFP_KERNEL, "%s: %s", dev_driver_string(dev), reason);
	MutexGuard guard(deferred_probe_mutex);
	kfree(dev->private_part->deferred_probe_reason);
	dev->private_part->deferred_probe_reason = text;
}

void deferred_devices_each(void (*emit)(void* ctx, const char* name, const char* reason), void* ctx)
{
	MutexGuard guard(deferred_probe_mutex);
	list_links* pos;
	list_for_each(pos, &deferred_probe_pending_list)
	{
		device_private* p = entry_of(pos, device_private, deferred_probe);
		emit(ctx, dev_name(p->dev), p->deferred_probe_reason ? p->deferred_probe_reason : "\n");
	}
}

namespace {
struct text_sink {
	char* buf;
	size_t size;
	size_t len;
};
} // namespace

static void emit_text_line(void* ctx, const char* name, const char* reason)
{
	auto* t = static_cast<text_sink*>(ctx);
	t->len += static_cast<size_t>(scnprintf(t->buf + t->len, t->size - t->len, "%s\t%s", name, reason));
}

size_t deferred_devices_text(char* buf, size_t size)
{
	text_sink sink = {buf, size, 0};
	deferred_devices_each(emit_text_line, &sink);
	return sink.len;
}

void deferred_probe_extend_timeout()
{
	if (delayed_work_pending(&deferred_probe_timeout_work) && driver_deferred_probe_timeout > 0)
		(void)mod_delayed_work(system_wq, &deferred_probe_timeout_work,
				       static_cast<unsigned long>(driver_deferred_probe_timeout) * HZ);
}

static void deferred_probe_timeout_work_func(work_item*)
{
	driver_deferred_probe_timeout = 0;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	MutexGuard guard(deferred_probe_mutex);
	list_links* pos;
	list_for_each(pos, &deferred_probe_pending_list)
	{
		device_private* p = entry_of(pos, device_private, deferred_probe);
		pr_warn("%s: deferred probe pending: %s", dev_name(p->dev),
			p->deferred_probe_reason ? p->deferred_probe_reason : "(reason unknown)\n");
	}
}

int driver_deferred_probe_check_state(device* dev)
{
	if (initcalls_done && driver_deferred_probe_timeout <= 0) {
		pr_warn("%s: deferred probe timeout, ignoring dependency\n", dev_name(dev));
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

void driver_deferred_probe_init() { INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func); }

// Late start-up: probing that waited for everything else is retried.
void deferred_probe_start_retries()
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	initcalls_done = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
}

static int __init deferred_probe_initcall()
{
	deferred_probe_start_retries();
	if (driver_deferred_probe_timeout > 0)
		(void)schedule_delayed_work(&deferred_probe_timeout_work,
					    static_cast<unsigned long>(driver_deferred_probe_timeout) * HZ);
	return 0;
}
late_initcall(deferred_probe_initcall);

static int __init deferred_probe_timeout_setup(char* str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

// --- Asynchronous probing choice ------------------------------------------------------------

constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
static char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
static bool async_probe_default;

static bool async_names_list_has(const char* name)
{
	const size_t n = strlen(name);
	for (const char* p = async_probe_drv_names; *p;) {
		const char* end = strchr(p, ',');
		const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		if (len == n && strncmp(p, name, n) == 0)
			return true;
		p += len + (end ? 1 : 0);
	}
	return false;
}

static int __init save_async_options(char* buf)
{
	if (strlen(buf) >= ASYNC_DRV_NAMES_MAX_LEN)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	(void)sized_strscpy(async_probe_drv_names, buf, ASYNC_DRV_NAMES_MAX_LEN);
	async_probe_default = async_names_list_has("*");
	return 1;
}
__setup("driver_async_probe=", save_async_options);

static bool driver_allows_async_probing(const device_driver* drv)
{
	switch (drv->probe_type) {
	case probe_strategy::prefer_async:
		return true;
	case probe_strategy::force_sync:
		return false;
	default:
		return async_names_list_has(drv->name) != async_probe_default;
	}
}

// --- Matching and the probe sequence ---------------------------------------------------------

int driver_match_device(const device_driver* drv, device* dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

bool device_is_bound(device* dev)
{
	return dev->private_part && klist_node_attached(&dev->private_part->knode_driver);
}

static int driver_sysfs_add(device* dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	kobject* drv_kobj = &dev->driver->private_part->kobj;
	int err = sysfs_create_link(drv_kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (!err) {
		err = sysfs_create_link(&dev->kobj, drv_kobj, "driver");
		if (err)
			sysfs_remove_link(drv_kobj, kobject_name(&dev->kobj));
	}
	return err;
}

static void driver_sysfs_remove(device* dev)
{
	if (device_driver* drv = dev->driver) {
		sysfs_remove_link(&drv->private_part->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

static void driver_bound(device* dev)
{
	if (device_is_bound(dev)) {
		pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	klist_add_tail(&dev->private_part->knode_driver, &dev->driver->private_part->devices);
	device_links_driver_bound(dev);
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	(void)kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static void device_remove_driver_callbacks(device* dev)
{
	device_remove_groups(dev, dev->driver->dev_groups);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

static void device_unbind_cleanup(device* dev)
{
	(void)devres_release_everything(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
}

// Device lock held: 0 bound, a positive error for a failed probe (the
// walks go on with the next driver), or -EPROBE_DEFER.
static int really_probe(device* dev, device_driver* drv)
{
	if (defer_all_probes)
		return -EPROBE_DEFER;
	int ret = device_links_check_suppliers(dev);
	if (ret)
		return ret;
	if (!list_empty(&dev->devres_head)) {
		pr_crit("%s: Resources present before probing\n", dev_name(dev));
		return -EBUSY;
	}
	dev->driver = drv;
	ret = driver_sysfs_add(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add failed\n", "really_probe");
		device_links_no_driver(dev);
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
		device_unbind_cleanup(dev);
		return ret;
	}
	ret = dev->bus->probe ? dev->bus->probe(dev) : drv->probe ? drv->probe(dev) : 0;
	if (ret) {
		if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
			pr_err("%s: probe with driver %s failed with error %d\n", dev_name(dev), drv->name, ret);
		driver_sysfs_remove(dev);
		device_links_no_driver(dev);
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
		device_unbind_cleanup(dev);
		return ret == -EPROBE_DEFER ? ret : -ret;
	}
	if (device_add_groups(dev, drv->dev_groups)) {
		pr_err("%s: device_add_groups() failed\n", dev_name(dev));
		device_remove_driver_callbacks(dev);
		driver_sysfs_remove(dev);
		device_links_no_driver(dev);
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
		device_unbind_cleanup(dev);
		return ENODEV;
	}
	driver_bound(dev);
	return 0;
}

static int driver_probe_device(device_driver* drv, device* dev)
{
	if (dev->dead || !(dev->kobj.state & KOBJ_IN_SYSFS))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	if (!dev->ready_to_probe) {
		device_set_deferred_probe_reason(dev, "Device not ready to probe\n");
		return -EPROBE_DEFER;
	}
	dev->can_match = true;
	const int trigger_before = __atomic_load_n(&deferred_trigger_count, __ATOMIC_RELAXED);
	__atomic_add_fetch(&probe_count, 1, __ATOMIC_RELAXED);
	int ret = really_probe(dev, drv);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		// A device that bound while this one deferred may be what it waited for.
		if (trigger_before != __atomic_load_n(&deferred_trigger_count, __ATOMIC_RELAXED) && !defer_all_probes)
			driver_deferred_probe_trigger();
	}
	__atomic_sub_fetch(&probe_count, 1, __ATOMIC_RELAXED);
	wake_up_all(&probe_waitqueue);
	return ret;
}

// --- Attaching a device ---------------------------------------------------------------------

struct attach_walk {
	device* dev;
	bool check_async; // this pass may leave asynchronous drivers for later
	bool want_async;  // only asynchronous drivers
	bool have_async;  // a matching driver allows asynchronous probing
};

static int attach_one_driver(device_driver* drv, void* data)
{
	auto* w = static_cast<attach_walk*>(data);
	const int match = driver_match_device(drv, w->dev);
	if (match == 0)
		return 0;
	if (match == -EPROBE_DEFER) {
		w->dev->can_match = true;
		driver_deferred_probe_add(w->dev);
		return match;
	}
	if (match < 0)
		return match;
	const bool async = driver_allows_async_probing(drv);
	if (async)
		w->have_async = true;
	if (w->check_async && async != w->want_async)
		return 0;
	const int ret = driver_probe_device(drv, w->dev);
	return ret > 0 ? 0 : (ret == 0 ? 1 : ret); // a failed probe goes on with the next driver
}

static void device_attach_async(void* data, async_cookie_t)
{
	auto* dev = static_cast<device*>(data);
	device_lock(dev);
	if (!dev->dead && !dev->driver) {
		attach_walk w = {dev, true, true, false};
		(void)bus_for_each_drv(dev->bus, nullptr, &w, attach_one_driver);
	}
	device_unlock(dev);
	put_device(dev);
}

static int __device_attach(device* dev, bool allow_async)
{
	device_lock(dev);
	int ret = 0;
	if (dev->dead) {
		device_unlock(dev);
		return 0;
	}
	if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
		} else if (device_bind_driver(dev) == 0) {
			ret = 1;
		} else {
			dev->driver = nullptr;
			ret = 0;
		}
		device_unlock(dev);
		return ret;
	}
	attach_walk w = {dev, allow_async, false, false};
	ret = bus_for_each_drv(dev->bus, nullptr, &w, attach_one_driver);
	const bool schedule_async = !ret && allow_async && w.have_async;
	device_unlock(dev);
	if (schedule_async) {
		get_device(dev);
		(void)async_schedule(device_attach_async, dev);
	}
	return ret;
}

int device_attach(device* dev) { return __device_attach(dev, false); }

void device_initial_probe(device* dev) { (void)__device_attach(dev, true); }

int device_driver_attach(device_driver* drv, device* dev)
{
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	device_lock(dev);
	int ret = driver_probe_device(drv, dev);
	device_unlock(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	return ret;
}

static void driver_attach_async(void* data, async_cookie_t)
{
	auto* dev = static_cast<device*>(data);
	const bool parent_lock = dev->parent && dev->bus->need_parent_lock;
	if (parent_lock)
		device_lock(dev->parent);
	device_lock(dev);
	device_driver* drv = dev->private_part->async_driver;
	dev->private_part->async_driver = nullptr;
	if (drv && !dev->driver)
		(void)driver_probe_device(drv, dev);
	device_unlock(dev);
	if (parent_lock)
		device_unlock(dev->parent);
	put_device(dev);
}

static int attach_device_to_driver(device* dev, void* data)
{
	auto* drv = static_cast<device_driver*>(data);
	const int match = driver_match_device(drv, dev);
	if (match == -EPROBE_DEFER) {
		dev->can_match = true;
		driver_deferred_probe_add(dev);
		return 0;
	}
	if (match <= 0)
		return 0; // no match, or a failure: try the other devices
	if (driver_allows_async_probing(drv)) {
		device_lock(dev);
		if (!dev->driver && !dev->private_part->async_driver) {
			dev->private_part->async_driver = drv;
			get_device(dev);
			(void)async_schedule(driver_attach_async, dev);
		}
		device_unlock(dev);
		return 0;
	}
	(void)device_driver_attach(drv, dev);
	return 0;
}

int driver_attach(device_driver* drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, attach_device_to_driver);
}

int device_bind_driver(device* dev)
{
	int ret = driver_sysfs_add(dev);
	if (ret) {
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
		return ret;
	}
	device_links_force_bind(dev);
	driver_bound(dev);
	return 0;
}

// --- Unbinding ----------------------------------------------------------------------------------

// Device lock (and the parent's when the bus asks) held.
static void device_release_driver_locked(device* dev, device_driver* only)
{
	device_driver* drv = dev->driver;
	if (!drv || (only && drv != only))
		return;
	driver_sysfs_remove(dev);
	bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
	device_remove_driver_callbacks(dev);
	device_links_driver_cleanup(dev);
	device_unbind_cleanup(dev);
	klist_remove(&dev->private_part->knode_driver);
	bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
	(void)kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

static void lock_for_release(device* dev, bool parent_lock)
{
	if (parent_lock)
		device_lock(dev->parent);
	device_lock(dev);
}

static void unlock_for_release(device* dev, bool parent_lock)
{
	device_unlock(dev);
	if (parent_lock)
		device_unlock(dev->parent);
}

// Consumers bound through device links are unbound first, with this
// device unlocked; a driver that changed meanwhile is left alone.
static void release_driver_with_locks(device* dev, device_driver* only)
{
	const bool parent_lock = dev->parent && dev->bus && dev->bus->need_parent_lock;
	lock_for_release(dev, parent_lock);
	device_driver* drv = dev->driver;
	if (only && drv != only)
		drv = nullptr;
	while (drv && device_links_busy(dev)) {
		unlock_for_release(dev, parent_lock);
		device_links_unbind_consumers(dev);
		lock_for_release(dev, parent_lock);
		if (dev->driver != drv)
			drv = nullptr;
	}
	if (drv)
		device_release_driver_locked(dev, drv);
	unlock_for_release(dev, parent_lock);
}

void device_release_driver(device* dev) { release_driver_with_locks(dev, nullptr); }

void device_driver_detach(device* dev) { release_driver_with_locks(dev, nullptr); }

void driver_detach(device_driver* drv)
{
	if (driver_allows_async_probing(drv))
		async_synchronize_full();
	for (;;) {
		klist* devices = &drv->private_part->devices;
		klist_iter it;
		klist_iter_init(devices, &it);
		device* last = nullptr;
		while (klist_node* n = klist_next(&it))
			last = dev_of_knode_driver(n);
		last = get_device(last);
		klist_iter_exit(&it);
		if (!last)
			return;
		release_driver_with_locks(last, drv);
		put_device(last);
	}
}

int device_reprobe(device* dev)
{
	if (dev->driver)
		device_driver_detach(dev);
	const bool parent_lock = dev->parent && dev->bus->need_parent_lock;
	if (parent_lock)
		device_lock(dev->parent);
	const int ret = device_attach(dev);
	if (parent_lock)
		device_unlock(dev->parent);
	return ret < 0 ? ret : 0;
}

// --- Waiting for probing ----------------------------------------------------------------------

void wait_for_device_probe()
{
	flush_work(&deferred_probe_work);
	wait_event(probe_waitqueue, [] { return __atomic_load_n(&probe_count, __ATOMIC_ACQUIRE) == 0; });
	async_synchronize_full();
}

// Probes defer from now on (shutdown); unblocking retries them.
void device_block_probing()
{
	defer_all_probes = true;
	wait_for_device_probe();
}

void device_unblock_probing()
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

bool device_probing_idle() { return __atomic_load_n(&probe_count, __ATOMIC_ACQUIRE) == 0; }

} // namespace tarvo
