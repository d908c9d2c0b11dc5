// The device model: devices, buses, drivers, and the resources a device's
// driver holds. Every device of the system is one `device` record embedded
// in its bus's or subsystem's own record.
//
// Locks: a device's `mutex` serialises probe, remove and shutdown (the
// parent's first when the bus asks for it); a bus's subsys mutex guards its
// interfaces; `devres_lock` (interrupts saved) guards the resource list only.
#pragma once

#include <tarvo/kdev_t.h>
#include <tarvo/dev_printk.h>
#include <tarvo/devres.h>
#include <tarvo/klist.h>
#include <tarvo/kobject.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/notifier.h>
#include <tarvo/seams/device.h>
#include <tarvo/refcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/workqueue.h>
#include <tarvo/types.h>

namespace tarvo {

struct bus_type;
struct class_type;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;

// A device's dependencies as links see them.
enum dl_dev_state : int { DL_DEV_NO_DRIVER = 0, DL_DEV_PROBING, DL_DEV_DRIVER_BOUND, DL_DEV_UNBINDING };

struct dev_links_info {
	list_links suppliers; // device_link.c_node, under the links write lock
	list_links consumers; // device_link.s_node, under the links write lock
	list_links defer_sync; // on the deferred sync list or a flush list
	dl_dev_state status;
};

// The extra behaviour of one kind of device.
struct device_type {
	const char* name; // DEVTYPE=
	const sysfs_attr_group* const* groups;
	int (*uevent)(const device* dev, uevent_env* env);
	char* (*node_name)(const device* dev, u16* mode, u32* uid, u32* gid);
	void (*release)(device* dev);
};

struct device {
	kobject kobj;
	device* parent;
	device_private* private_part;
	const char* initial_name;
	const device_type* type;
	const bus_type* bus;
	device_driver* driver;
	void* platform_data;
	void* driver_data;
	mutex lock; // the device lock
	fwnode_handle* fwnode;
	u32 devt; // major in the top 12 bits, minor in the low 20; 0: no node
	u32 id;
	spinlock_t devres_lock;
	list_links devres_head; // oldest first, under devres_lock
	const class_type* dev_class;
	const sysfs_attr_group* const* groups;
	void (*release)(device* dev);
	dev_links_info links;
	bool can_match;	     // a driver matched (or deferred) at least once
	bool offline_disabled; // no "online" file: the device cannot go offline
	bool offline;
	bool state_synced; // sync_state was called (or is queued)
	bool ready_to_probe; // device_add finished; under the device lock
	bool dead;	     // deletion has begun; under the device lock
};

// Bus notifier events, delivered with the device as data.
enum bus_notify_event : unsigned long {
	BUS_NOTIFY_ADD_DEVICE,
	BUS_NOTIFY_DEL_DEVICE,
	BUS_NOTIFY_REMOVED_DEVICE,
	BUS_NOTIFY_BIND_DRIVER,
	BUS_NOTIFY_BOUND_DRIVER,
	BUS_NOTIFY_UNBIND_DRIVER,
	BUS_NOTIFY_UNBOUND_DRIVER,
	BUS_NOTIFY_DRIVER_NOT_BOUND,
};

struct bus_type {
	const char* name;
	const char* dev_name; // prefix of the names of unnamed devices
	const sysfs_attr_group* const* bus_groups;
	const sysfs_attr_group* const* dev_groups;
	const sysfs_attr_group* const* drv_groups;
	int (*match)(device* dev, const device_driver* drv);
	int (*uevent)(const device* dev, uevent_env* env);
	int (*probe)(device* dev);
	void (*remove)(device* dev);
	void (*shutdown)(device* dev);
	bool need_parent_lock;
	void (*sync_state)(device* dev);
	int (*online)(device* dev);
	int (*offline)(device* dev);
};

enum class probe_strategy : int { default_strategy = 0, prefer_async = 1, force_sync = 2 };

struct device_driver {
	const char* name;
	const bus_type* bus;
	bool suppress_bind_attrs;
	probe_strategy probe_type;
	int (*probe)(device* dev);
	void (*remove)(device* dev);
	void (*shutdown)(device* dev);
	const sysfs_attr_group* const* groups;
	const sysfs_attr_group* const* dev_groups;
	driver_private* private_part;
	void (*sync_state)(device* dev);
};

// A class groups devices by what they do: /sys/class/<name> links to each.
struct class_type {
	const char* name;
	const sysfs_attr_group* const* class_groups;
	const sysfs_attr_group* const* dev_groups;
	int (*dev_uevent)(const device* dev, uevent_env* env);
	char* (*node_name)(const device* dev, u16* mode);
	void (*class_release)(const class_type* cls);
	void (*dev_release)(device* dev);
	const kobj_ns_type_ops* ns_type;
	const void* (*namespace_tag)(const device* dev);
};

// Told of every member device of a class.
// Told of every device of a bus: those present at registration and each
// one probed or removed later.
struct subsys_interface {
	const char* name;
	const bus_type* subsys;
	list_links node;
	int (*add_dev)(device* dev, subsys_interface* sif);
	void (*remove_dev)(device* dev, subsys_interface* sif);
};

[[nodiscard]] int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);

struct class_interface {
	list_links node;
	const class_type* cls;
	int (*add_dev)(device* dev);
	void (*remove_dev)(device* dev);
};

struct class_dev_iter {
	klist_iter ki;
	const device_type* type;
	struct subsys_private* sp;
};

// A device attribute: show and store take the device.
struct device_attribute {
	sysfs_attr attr;
	ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
	ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};

// A device attribute whose ready-made operations read and write `var`.
struct dev_ext_attribute {
	device_attribute attr;
	void* var;
};

// --- Devices ---------------------------------------------------------------------------

extern kset* devices_kset;

void device_initialize(device* dev);
[[nodiscard]] int dev_set_name(device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int device_add(device* dev);
[[nodiscard]] int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
bool kill_device(device* dev);
[[nodiscard]] const char* dev_driver_string(const device* dev);
[[nodiscard]] inline device* kobj_to_dev(kobject* kobj) { return entry_of(kobj, device, kobj); }
inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }

[[nodiscard]] int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
// From the attribute's own store routine: true for the one caller that removed it.
bool device_remove_file_self(device* dev, const device_attribute* attr);
[[nodiscard]] int device_create_bin_file(device* dev, const sysfs_bin_attr* attr);
void device_remove_bin_file(device* dev, const sysfs_bin_attr* attr);
[[nodiscard]] int device_add_groups(device* dev, const sysfs_attr_group* const* groups);
void device_remove_groups(device* dev, const sysfs_attr_group* const* groups);

void device_lock(device* dev);
void device_unlock(device* dev);

// Children, search and match predicates (first non-zero result ends a walk).
[[nodiscard]] int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*));
[[nodiscard]] int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device*, void*));
[[nodiscard]] int device_for_each_child_reverse_from(device* parent, device* from, void* data,
						     int (*fn)(device*, void*));
[[nodiscard]] device* device_find_child(device* parent, const void* data, int (*match)(device*, const void*));
[[nodiscard]] device* device_find_child_by_name(device* parent, const char* name);
[[nodiscard]] device* device_find_any_child(device* parent);
[[nodiscard]] int device_match_name(device* dev, const void* name);
[[nodiscard]] int device_match_fwnode(device* dev, const void* fwnode);
[[nodiscard]] int device_match_devt(device* dev, const void* devt);
[[nodiscard]] int device_match_any(device* dev, const void* unused);

// Bare devices: a class member with a number, a root device in /sys/devices.
[[nodiscard]] device* device_create_with_groups(const class_type* cls, device* parent, u32 devt, void* drvdata,
						const sysfs_attr_group* const* groups, const char* fmt, ...)
	__attribute__((format(printf, 6, 7)));
#define device_create(cls, parent, devt, drvdata, fmt, ...) \
	::tarvo::device_create_with_groups(cls, parent, devt, drvdata, nullptr, fmt, ##__VA_ARGS__)
void device_destroy(const class_type* cls, u32 devt);
[[nodiscard]] device* root_device_register(const char* name);
void root_device_unregister(device* dev);
[[nodiscard]] int device_rename(device* dev, const char* new_name);
// Where a moved device goes in the device list.
enum dpm_order { DPM_ORDER_NONE, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
[[nodiscard]] int device_move(device* dev, device* new_parent, dpm_order order);

// On-lining: 0 done, 1 already so, or an error.
[[nodiscard]] int device_offline(device* dev);
[[nodiscard]] int device_online(device* dev);
extern device_attribute dev_attr_online;

ssize_t device_show_ulong(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_ulong(device* dev, device_attribute* attr, const char* buf, size_t count);
ssize_t device_show_int(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_int(device* dev, device_attribute* attr, const char* buf, size_t count);
ssize_t device_show_bool(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_bool(device* dev, device_attribute* attr, const char* buf, size_t count);
ssize_t device_show_string(device* dev, device_attribute* attr, char* buf);

// A group removed again when the driver unbinds.
[[nodiscard]] int devm_device_add_group(device* dev, const sysfs_attr_group* grp);

// Every device's shutdown, newest first (consumers before suppliers).
void device_shutdown();

// --- Buses and drivers ------------------------------------------------------------------

[[nodiscard]] int bus_register(const bus_type* bus);
void bus_unregister(const bus_type* bus);
[[nodiscard]] int bus_for_each_dev(const bus_type* bus, device* start, void* data, int (*fn)(device*, void*));
[[nodiscard]] device* bus_find_device(const bus_type* bus, device* start, const void* data,
				      int (*match)(device*, const void*));
[[nodiscard]] int bus_for_each_drv(const bus_type* bus, device_driver* start, void* data,
				   int (*fn)(device_driver*, void*));
[[nodiscard]] int bus_rescan_devices(const bus_type* bus);
[[nodiscard]] int bus_register_notifier(const bus_type* bus, notifier_block* nb);
[[nodiscard]] int bus_unregister_notifier(const bus_type* bus, notifier_block* nb);
void bus_notify(device* dev, bus_notify_event event);

[[nodiscard]] int subsys_system_register(const bus_type* bus, const sysfs_attr_group* const* groups);
// The same with the root device in /sys/devices/virtual.
[[nodiscard]] int subsys_virtual_register(const bus_type* bus, const sysfs_attr_group* const* groups);

// /sys/bus/<name> as a set (valid while the bus is registered), files of
// its own and of its drivers' directories (-EINVAL when not registered).
[[nodiscard]] kset* bus_get_kset(const bus_type* bus);
[[nodiscard]] int bus_create_file(const bus_type* bus, const kobj_attribute* attr);
void bus_remove_file(const bus_type* bus, const kobj_attribute* attr);
[[nodiscard]] int driver_create_file(const device_driver* drv, const kobj_attribute* attr);
void driver_remove_file(const device_driver* drv, const kobj_attribute* attr);
// Reorders the bus's devices: each goes before the first one placed
// earlier for which compare(it, that) <= 0.
void bus_sort_breadthfirst(const bus_type* bus, int (*compare)(const device* a, const device* b));

[[nodiscard]] int driver_register(device_driver* drv);
void driver_unregister(device_driver* drv);
[[nodiscard]] device_driver* driver_find(const char* name, const bus_type* bus);
// The devices bound to a registered driver, in binding order (-EINVAL or
// null for an unregistered one).
[[nodiscard]] int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device*, void*));
[[nodiscard]] device* driver_find_device(device_driver* drv, device* start, const void* data,
					 int (*match)(device*, const void*));

// --- Probing and binding -----------------------------------------------------------------

// 1: bound; 0: no driver; a negative error.
[[nodiscard]] int device_attach(device* dev);
void device_initial_probe(device* dev);
[[nodiscard]] int driver_attach(device_driver* drv);
[[nodiscard]] int device_driver_attach(device_driver* drv, device* dev);
[[nodiscard]] int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void device_driver_detach(device* dev);
void driver_detach(device_driver* drv);
[[nodiscard]] int device_reprobe(device* dev);
[[nodiscard]] bool device_is_bound(device* dev);
void wait_for_device_probe();
void device_block_probing();
void device_unblock_probing();
[[nodiscard]] bool device_probing_idle();
void driver_deferred_probe_add(device* dev);
void driver_deferred_probe_del(device* dev);
void driver_deferred_probe_trigger();
void deferred_probe_extend_timeout();
[[nodiscard]] int driver_deferred_probe_check_state(device* dev);
void device_set_deferred_probe_reason(device* dev, const char* reason);
// The devices waiting for a retry, one "name\treason" line each; the
// reason ends in its own newline. emit runs under the deferred-probe mutex.
void deferred_devices_each(void (*emit)(void* ctx, const char* name, const char* reason), void* ctx);
size_t deferred_devices_text(char* buf, size_t size);

// --- Managed resources ----------------------------------------------------------------------

[[nodiscard]] void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
[[nodiscard]] void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
[[nodiscard]] void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
[[nodiscard]] int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
			 void (*fn)(device*, void*, void*), void* data);
[[nodiscard]] void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);
int devres_release_everything(device* dev);

[[nodiscard]] int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name);
#define devm_add_action(dev, action, data) ::tarvo::__devm_add_action(dev, action, data, #action)
void devm_remove_action(device* dev, void (*action)(void*), void* data);
void devm_release_action(device* dev, void (*action)(void*), void* data);
[[nodiscard]] void* devm_kmalloc(device* dev, size_t size, gfp_t gfp);
[[nodiscard]] inline void* devm_kzalloc(device* dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
[[nodiscard]] void* devm_krealloc(device* dev, void* ptr, size_t new_size, gfp_t gfp);
void devm_kfree(device* dev, const void* p);
[[nodiscard]] char* devm_kstrdup(device* dev, const char* s, gfp_t gfp);
[[nodiscard]] const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp);
[[nodiscard]] void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp);
[[nodiscard]] char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[nodiscard]] char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list args)
	__attribute__((format(printf, 3, 0)));
// Pages and per-CPU memory freed with the device's resources (or at once
// with the free calls, which warn when the memory is not the device's).
[[nodiscard]] unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device* dev, unsigned long addr);
[[nodiscard]] void* __devm_alloc_percpu(device* dev, size_t size, size_t align);
void devm_free_percpu(device* dev, void* pdata);

// --- Classes ------------------------------------------------------------------------------

[[nodiscard]] int class_register(const class_type* cls);
void class_unregister(const class_type* cls);
[[nodiscard]] class_type* class_create(const char* name);
void class_destroy(const class_type* cls);

// A bare /sys/class/<name> holding links to devices registered elsewhere;
// a link may also give the device a "device" link to device_link.
struct class_compat;
[[nodiscard]] class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
[[nodiscard]] int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);
[[nodiscard]] bool class_is_registered(const class_type* cls);
void class_dev_iter_init(class_dev_iter* iter, const class_type* cls, const device* start, const device_type* type);
[[nodiscard]] device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
[[nodiscard]] int class_for_each_device(const class_type* cls, const device* start, void* data,
					int (*fn)(device*, void*));
[[nodiscard]] device* class_find_device(const class_type* cls, const device* start, const void* data,
					int (*match)(device*, const void*));
[[nodiscard]] int class_interface_register(class_interface* iface);
void class_interface_unregister(class_interface* iface);

// --- Device links ---------------------------------------------------------------------------

enum device_link_state : int {
	DL_STATE_NONE = -1,
	DL_STATE_DORMANT = 0,
	DL_STATE_AVAILABLE,
	DL_STATE_CONSUMER_PROBE,
	DL_STATE_ACTIVE,
	DL_STATE_SUPPLIER_UNBIND,
};

constexpr u32 DL_FLAG_STATELESS = 0x1;
constexpr u32 DL_FLAG_AUTOREMOVE_CONSUMER = 0x2;
constexpr u32 DL_FLAG_PM_RUNTIME = 0x4;
constexpr u32 DL_FLAG_RPM_ACTIVE = 0x8;
constexpr u32 DL_FLAG_AUTOREMOVE_SUPPLIER = 0x10;
constexpr u32 DL_FLAG_AUTOPROBE_CONSUMER = 0x20;
constexpr u32 DL_FLAG_MANAGED = 0x40;
constexpr u32 DL_FLAG_SYNC_STATE_ONLY = 0x80;
constexpr u32 DL_FLAG_INFERRED = 0x100;
constexpr u32 DL_FLAG_CYCLE = 0x200;

// One supplier-consumer dependency. Counted: a stateless link by each
// creator, a managed one by the core until the hooks drop it. The last
// reference unlinks it and unregisters its "devlink" device, whose release
// frees the link from "device_link_wq".
struct device_link {
	device* supplier;
	list_links s_node; // in supplier->links.consumers
	device* consumer;
	list_links c_node; // in consumer->links.suppliers
	device link_dev;
	device_link_state status;
	u32 flags;
	int rpm_active;
	refcount_t refcount;
	work_item rm_work;
	bool supplier_preactivated;
};

[[nodiscard]] device_link* device_link_add(device* consumer, device* supplier, u32 flags);
void device_link_del(device_link* link);
void device_link_remove(device* consumer, device* supplier);
void device_link_wait_removal();
void device_links_supplier_sync_state_pause();
void device_links_supplier_sync_state_resume();
[[nodiscard]] bool device_has_sync_state(const device* dev);

// --- Start-up --------------------------------------------------------------------------------

void devmodel_init();
extern kobject* firmware_kobj;
extern kobject* kernel_kobj;
extern kobject* hypervisor_kobj;

} // namespace tarvo
