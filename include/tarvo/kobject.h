// Kernel objects: the counted, named, hierarchical records behind every
// sysfs directory, their collections (ksets) and their events to user space.
#pragma once

#include <tarvo/list.h>
#include <tarvo/refcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/compiler.h>
#include <tarvo/gfp_types.h>
#include <tarvo/sysfs.h>
#include <tarvo/types.h>

namespace tarvo {

struct kernfs_node;
struct kobj_type;
struct kset;
struct kset_event_ops;

enum kobject_state : u8 {
	KOBJ_INITIALIZED = 0x01,
	KOBJ_IN_SYSFS = 0x02,
	KOBJ_ADD_EVENT_SENT = 0x04,
	KOBJ_REMOVE_EVENT_SENT = 0x08,
	KOBJ_EVENTS_SUPPRESSED = 0x10,
};

struct kobject {
	const char* name;
	list_links entry; // in kset->list, under kset->list_lock
	kobject* parent;
	struct kset* kset;
	const kobj_type* ktype;
	kernfs_node* dir_node;
	refcount_t refcount;
	u8 state;
};

struct kobj_ns_type_ops;

struct kobj_type {
	void (*release)(kobject* kobj);
	const sysfs_ops* attr_ops;
	const sysfs_attr_group* const* default_groups;
	const kobj_ns_type_ops* (*child_namespace_ops)(const kobject* kobj);
	const void* (*namespace_tag)(const kobject* kobj);
	void (*owner_ids)(const kobject* kobj, u32* uid, u32* gid);
};

struct kset {
	list_links list;
	spinlock_t list_lock;
	kobject kobj;
	const kset_event_ops* event_ops;
};

// A generic attribute with show and store routines taking the object.
struct kobj_attribute {
	sysfs_attr attr;
	ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
	ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};
extern const sysfs_ops kobj_sysfs_ops;

[[nodiscard]] inline kobject* kset_to_kobject(kset* k) { return k ? &k->kobj : nullptr; }
[[nodiscard]] kset* to_kset(kobject* kobj);
[[nodiscard]] inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

void kobject_init(kobject* kobj, const kobj_type* ktype);
[[nodiscard]] int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[nodiscard]] int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
	__attribute__((format(printf, 4, 5)));
[[nodiscard]] kobject* kobject_create_and_add(const char* name, kobject* parent);
kobject* kobject_get(kobject* kobj);
[[nodiscard]] kobject* kobject_get_unless_zero(kobject* kobj);
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
[[nodiscard]] int kobject_set_name(kobject* kobj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int kobject_set_name_va(kobject* kobj, const char* fmt, va_list args);
// "/a/b/c", allocated (kfree), or null.
[[nodiscard]] char* kobject_get_path(const kobject* kobj, gfp_t gfp);
[[nodiscard]] int kobject_rename(kobject* kobj, const char* new_name);
[[nodiscard]] int kobject_move(kobject* kobj, kobject* new_parent);
void kobject_owner_ids(const kobject* kobj, u32* uid, u32* gid);

[[nodiscard]] int kset_register(kset* k);
void kset_unregister(kset* k);
[[nodiscard]] kset* kset_create_and_add(const char* name, const kset_event_ops* ops, kobject* parent);
[[nodiscard]] kobject* kset_find_obj(kset* k, const char* name);

// --- Namespace types ---------------------------------------------------------------------

enum kobj_ns_type : int { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET = 1, KOBJ_NS_TYPES };

struct kobj_ns_type_ops {
	kobj_ns_type type;
	bool (*may_mount)();
	void* (*grab_current)();
	const void* (*tag_of_socket)(const void* sk);
	const void* (*initial_tag)();
	void (*drop_tag)(void* tag);
};

[[nodiscard]] int kobj_ns_register_type(const kobj_ns_type_ops* ops);
[[nodiscard]] bool kobj_ns_type_present(kobj_ns_type type);
[[nodiscard]] bool kobj_ns_may_mount(kobj_ns_type type);
[[nodiscard]] void* kobj_ns_grab_current(kobj_ns_type type);
[[nodiscard]] const void* kobj_ns_for_socket(kobj_ns_type type, const void* sk);
[[nodiscard]] const void* kobj_ns_initial_tag(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void* tag);
[[nodiscard]] const kobj_ns_type_ops* kobject_child_namespace_ops(const kobject* kobj);
[[nodiscard]] const kobj_ns_type_ops* kobject_namespace_ops(const kobject* kobj);
[[nodiscard]] const void* kobject_namespace_tag(const kobject* kobj);

// --- Events ------------------------------------------------------------------------------

enum kobject_action : int {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

constexpr unsigned int UEVENT_NUM_ENVP = 64;
constexpr unsigned int UEVENT_BUFFER_SIZE = 2048;
constexpr unsigned int UEVENT_HELPER_PATH_LEN = 256;

struct uevent_env {
	char* helper_args[3];
	char* vars[UEVENT_NUM_ENVP];
	u32 var_count;
	char text[UEVENT_BUFFER_SIZE];
	u32 text_len;
};

struct kset_event_ops {
	int (*filter)(const kobject* kobj);
	const char* (*name)(const kobject* kobj);
	int (*uevent)(const kobject* kobj, uevent_env* env);
};

// The program started for each event ("" for none); written through
// /sys/kernel/uevent_helper and kernel.hotplug.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];

[[nodiscard]] int kobject_uevent_env(kobject* kobj, kobject_action action, const char* const* extra);
inline int kobject_uevent(kobject* kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }
[[nodiscard]] int add_uevent_var(uevent_env* env, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] u64 uevent_next_seqnum();
// The number of the last event numbered (0 before the first).
[[nodiscard]] u64 uevent_seqnum_current();
// The files of /sys/kernel, in the given directory.
void ksysfs_init(kobject* kernel_dir);
[[nodiscard]] int kobject_uevent_synthetic(kobject* kobj, const char* buf, size_t count);

} // namespace tarvo
