// Kernel objects and sets: counting and release, naming and paths, adding
// to and removing from sysfs, renames and moves, set membership.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

namespace tarvo {

kset* to_kset(kobject* kobj) { return kobj ? entry_of(kobj, kset, kobj) : nullptr; }

// --- The generic attribute operations ------------------------------------------------

static ssize_t kobj_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
	auto* ka = entry_of(attr, kobj_attribute, attr);
	return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

static ssize_t kobj_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* ka = entry_of(attr, kobj_attribute, attr);
	return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};

// --- Initialisation and naming ----------------------------------------------------------

static void kobject_init_internal(kobject* kobj)
{
	refcount_set(&kobj->refcount, 1);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state = static_cast<u8>((kobj->state & KOBJ_EVENTS_SUPPRESSED) | KOBJ_INITIALIZED);
}

void kobject_init(kobject* kobj, const kobj_type* ktype)
{
	const char* err = nullptr;
	if (!kobj)
		err = "invalid kobject pointer!";
	else if (!ktype)
		err = "must have a ktype to be initialized properly!\n";
	if (err) {
		pr_err("kobject: kobject (%p): %s\n", kobj, err);
		dump_stack();
		return;
	}
	if (kobj->state & KOBJ_INITIALIZED) {
		pr_err("kobject: kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
}

int kobject_set_name_va(kobject* kobj, const char* fmt, va_list args)
{
	if (kobj->name && !fmt)
		return 0;
	const char* s = kvasprintf_const(GFP_KERNEL, fmt, args);
	if (!s)
		return -ENOMEM;
	// A slash would make a path of it: it is shown as '!'.
	if (strchr(s, '/')) {
		char* t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		for (char* p = t; (p = strchr(p, '/'));)
			*p = '!';
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_set_name_va(kobj, fmt, args);
	va_end(args);
	return err;
}

// --- Sets ---------------------------------------------------------------------------------

static void kobj_kset_join(kobject* kobj)
{
	if (!kobj->kset)
		return;
	(void)kobject_get(&kobj->kset->kobj);
	SpinGuard guard(kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

static void kobj_kset_leave(kobject* kobj)
{
	if (!kobj->kset)
		return;
	{
		SpinGuard guard(kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kobject_put(&kobj->kset->kobj);
}

// --- Namespaces of objects ------------------------------------------------------------------

const kobj_ns_type_ops* kobject_child_namespace_ops(const kobject* kobj)
{
	if (kobj->ktype && kobj->ktype->child_namespace_ops)
		return kobj->ktype->child_namespace_ops(kobj);
	return nullptr;
}

const kobj_ns_type_ops* kobject_namespace_ops(const kobject* kobj)
{
	return kobj->parent ? kobject_child_namespace_ops(kobj->parent) : nullptr;
}

const void* kobject_namespace_tag(const kobject* kobj)
{
	const kobj_ns_type_ops* ops = kobject_namespace_ops(kobj);
	if (ops && ops->type != KOBJ_NS_TYPE_NONE && kobj->ktype && kobj->ktype->namespace_tag)
		return kobj->ktype->namespace_tag(kobj);
	return nullptr;
}

void kobject_owner_ids(const kobject* kobj, u32* uid, u32* gid)
{
	*uid = 0;
	*gid = 0;
	if (kobj->ktype && kobj->ktype->owner_ids)
		kobj->ktype->owner_ids(kobj, uid, gid);
}

// --- Adding and removing ----------------------------------------------------------------

static int kobject_make_dir(kobject* kobj)
{
	if (int err = sysfs_make_kobj_dir(kobj, kobject_namespace_tag(kobj)))
		return err;
	if (int err = sysfs_create_groups(kobj, kobj->ktype ? kobj->ktype->default_groups : nullptr)) {
		sysfs_drop_kobj_dir(kobj);
		return err;
	}
	kernfs_get(kobj->dir_node);
	if (const kobj_ns_type_ops* ops = kobject_child_namespace_ops(kobj)) {
		BUG_ON(ops->type != KOBJ_NS_TYPE_NET || !kobj_ns_type_present(ops->type));
		kernfs_mark_namespaced(kobj->dir_node);
	}
	return 0;
}

static int kobject_add_internal(kobject* kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(true, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}
	kobject* parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
	}
	kobj->parent = parent;
	int err = kobject_make_dir(kobj);
	if (err) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (err == -EEXIST)
			pr_err("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name in "
			       "the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			pr_err("kobject: %s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			       kobject_name(kobj), err, parent ? kobject_name(parent) : "'none'");
		return err;
	}
	kobj->state |= KOBJ_IN_SYSFS;
	return 0;
}

static int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list args)
{
	if (int err = kobject_set_name_va(kobj, fmt, args)) {
		pr_err("kobject: can not set name properly!\n");
		return err;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!(kobj->state & KOBJ_INITIALIZED)) {
		pr_err("kobject: kobject '%s' (%p): tried to add an uninitialized object, something is seriously "
		       "wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return err;
}

int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return err;
}

static void kobject_remove(kobject* kobj)
{
	if (kobj->ktype)
		sysfs_remove_groups(kobj, kobj->ktype->default_groups);
	if ((kobj->state & (KOBJ_ADD_EVENT_SENT | KOBJ_REMOVE_EVENT_SENT)) == KOBJ_ADD_EVENT_SENT)
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	kernfs_node* dir = kobj->dir_node;
	sysfs_drop_kobj_dir(kobj);
	kernfs_put(dir);
	kobj->state &= ~KOBJ_IN_SYSFS;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

void kobject_del(kobject* kobj)
{
	if (!kobj)
		return;
	kobject* parent = kobj->parent;
	kobject_remove(kobj);
	kobject_put(parent);
}

// --- References ---------------------------------------------------------------------------

kobject* kobject_get(kobject* kobj)
{
	if (!kobj)
		return nullptr;
	if (!(kobj->state & KOBJ_INITIALIZED))
		WARN(true, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
		     kobject_name(kobj), kobj);
	refcount_inc(&kobj->refcount);
	return kobj;
}

kobject* kobject_get_unless_zero(kobject* kobj)
{
	if (!kobj || !refcount_inc_not_zero(&kobj->refcount))
		return nullptr;
	return kobj;
}

// Child first, then the parent reference it held.
static void kobject_release(kobject* kobj)
{
	kobject* parent = nullptr;
	if (kobj->state & KOBJ_IN_SYSFS) {
		parent = kobj->parent;
		kobject_remove(kobj);
	}
	const char* name = kobj->name;
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree_const(name);
	kobject_put(parent);
}

void kobject_put(kobject* kobj)
{
	if (!kobj)
		return;
	if (!(kobj->state & KOBJ_INITIALIZED))
		WARN(true, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
	if (refcount_dec_and_test(&kobj->refcount))
		kobject_release(kobj);
}

// --- Paths, renames and moves ----------------------------------------------------------------

char* kobject_get_path(const kobject* kobj, gfp_t gfp)
{
	for (;;) {
		size_t len = 1;
		for (const kobject* k = kobj; k; k = k->parent) {
			if (!k->name)
				return nullptr;
			len += strlen(k->name) + 1;
		}
		auto* path = static_cast<char*>(kzalloc(len, gfp));
		if (!path)
			return nullptr;
		size_t room = len - 1;
		bool fits = true;
		for (const kobject* k = kobj; k && fits; k = k->parent) {
			const size_t n = strlen(k->name);
			if (n + 1 > room) {
				fits = false; // a name grew meanwhile
				break;
			}
			room -= n;
			memcpy(path + room, k->name, n);
			path[--room] = '/';
		}
		if (fits && room == 0)
			return path;
		kfree(path);
	}
}

// "DEVPATH_OLD=<old path>" for the move event.
static char* kobject_old_path_var(kobject* kobj)
{
	char* old_path = kobject_get_path(kobj, GFP_KERNEL);
	if (!old_path)
		return nullptr;
	char* var = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", old_path);
	kfree(old_path);
	return var;
}

int kobject_rename(kobject* kobj, const char* new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}
	int err = -ENOMEM;
	char* var = kobject_old_path_var(kobj);
	const char* name = var ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
	if (name) {
		err = sysfs_rename_kobj_dir(kobj, new_name, kobject_namespace_tag(kobj));
		if (!err) {
			kfree_const(kobj->name);
			kobj->name = name;
			name = nullptr;
			const char* extra[] = {var, nullptr};
			(void)kobject_uevent_env(kobj, KOBJ_MOVE, extra);
		}
	}
	kfree_const(name);
	kfree(var);
	kobject_put(kobj);
	return err;
}

int kobject_move(kobject* kobj, kobject* new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int err = -ENOMEM;
	if (char* var = kobject_old_path_var(kobj)) {
		err = sysfs_move_kobj_dir(kobj, new_parent, kobject_namespace_tag(kobj));
		if (!err) {
			kobject* old_parent = kobj->parent;
			kobj->parent = new_parent;
			new_parent = old_parent; // dropped below
			const char* extra[] = {var, nullptr};
			(void)kobject_uevent_env(kobj, KOBJ_MOVE, extra);
		}
		kfree(var);
	}
	kobject_put(new_parent);
	kobject_put(kobj);
	return err;
}

// --- Plain objects and sets -------------------------------------------------------------------

static void kobject_plain_release(kobject* kobj) { kfree(kobj); }

static const kobj_type kobject_plain_type = {
	.release = kobject_plain_release,
	.attr_ops = &kobj_sysfs_ops,
	.default_groups = nullptr,
	.child_namespace_ops = nullptr,
	.namespace_tag = nullptr,
	.owner_ids = nullptr,
};

kobject* kobject_create_and_add(const char* name, kobject* parent)
{
	auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &kobject_plain_type);
	if (int err = kobject_add(kobj, parent, "%s", name)) {
		pr_warn("kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", err);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

static void kset_release(kobject* kobj) { kfree(to_kset(kobj)); }

// Members of a set inherit its parent's owner.
static void kset_owner_ids(const kobject* kobj, u32* uid, u32* gid)
{
	if (kobj->parent)
		kobject_owner_ids(kobj->parent, uid, gid);
}

static const kobj_type kset_type = {
	.release = kset_release,
	.attr_ops = &kobj_sysfs_ops,
	.default_groups = nullptr,
	.child_namespace_ops = nullptr,
	.namespace_tag = nullptr,
	.owner_ids = kset_owner_ids,
};

int kset_register(kset* k)
{
	if (!k)
		return -EINVAL;
	if (!k->kobj.ktype) {
		pr_err("kobject: must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
	if (int err = kobject_add_internal(&k->kobj)) {
		kfree_const(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	(void)kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(kset* k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

kset* kset_create_and_add(const char* name, const kset_event_ops* ops, kobject* parent)
{
	auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
	if (!k)
		return nullptr;
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->event_ops = ops;
	k->kobj.parent = parent;
	k->kobj.ktype = &kset_type;
	k->kobj.kset = nullptr;
	if (kset_register(k)) {
		kfree(k);
		return nullptr;
	}
	return k;
}

kobject* kset_find_obj(kset* k, const char* name)
{
	SpinGuard guard(k->list_lock);
	list_links* pos;
	list_for_each(pos, &k->list)
	{
		kobject* kobj = entry_of(pos, kobject, entry);
		if (kobj->name && strcmp(kobj->name, name) == 0)
			return kobject_get_unless_zero(kobj);
	}
	return nullptr;
}

// --- Namespace types ----------------------------------------------------------------------

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const kobj_ns_type_ops* kobj_ns_ops_tbl[KOBJ_NS_TYPES] __guarded_by(kobj_ns_type_lock);

int kobj_ns_register_type(const kobj_ns_type_ops* ops)
{
	if (ops->type != KOBJ_NS_TYPE_NET)
		return -EINVAL;
	SpinGuard guard(kobj_ns_type_lock);
	if (kobj_ns_ops_tbl[ops->type])
		return -EBUSY;
	kobj_ns_ops_tbl[ops->type] = ops;
	return 0;
}

// Runs fn on the registered record of type (only the network type has
// one) under the registry lock; fallback without one.
template <typename T, typename Fn> static T kobj_ns_call(kobj_ns_type type, T fallback, Fn fn)
{
	SpinGuard guard(kobj_ns_type_lock);
	if (type != KOBJ_NS_TYPE_NET || !kobj_ns_ops_tbl[type])
		return fallback;
	return fn(kobj_ns_ops_tbl[type]);
}

bool kobj_ns_type_present(kobj_ns_type type)
{
	return kobj_ns_call(type, false, [](const kobj_ns_type_ops*) { return true; });
}

bool kobj_ns_may_mount(kobj_ns_type type)
{
	return kobj_ns_call(type, true, [](const kobj_ns_type_ops* ops) { return ops->may_mount(); });
}

void* kobj_ns_grab_current(kobj_ns_type type)
{
	return kobj_ns_call<void*>(type, nullptr,
				   [](const kobj_ns_type_ops* ops) { return ops->grab_current ? ops->grab_current() : nullptr; });
}

const void* kobj_ns_for_socket(kobj_ns_type type, const void* sk)
{
	return kobj_ns_call<const void*>(type, nullptr, [sk](const kobj_ns_type_ops* ops) {
		return ops->tag_of_socket ? ops->tag_of_socket(sk) : nullptr;
	});
}

const void* kobj_ns_initial_tag(kobj_ns_type type)
{
	return kobj_ns_call<const void*>(type, nullptr, [](const kobj_ns_type_ops* ops) {
		return ops->initial_tag ? ops->initial_tag() : nullptr;
	});
}

void kobj_ns_drop(kobj_ns_type type, void* tag)
{
	(void)kobj_ns_call(type, 0, [tag](const kobj_ns_type_ops* ops) {
		if (ops->drop_tag)
			ops->drop_tag(tag);
		return 0;
	});
}

} // namespace tarvo
