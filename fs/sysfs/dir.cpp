// Sysfs directories of kernel objects, mount points and start-up.
#include <tarvo/bug.h>
#include <tarvo/errno.h>

#include "sysfs_internal.h"

namespace tarvo {

DEFINE_SPINLOCK(sysfs_target_lock);
kernfs_node* sysfs_top_node;
static kernfs_hierarchy* sysfs_hierarchy;

int sysfs_make_kobj_dir(kobject* kobj, const void* ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	kernfs_node* parent = kobj->parent ? kobj->parent->dir_node : sysfs_top_node;
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	kernfs_node* kn = kernfs_make_dir(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_report_duplicate(parent, kobject_name(kobj));
		return static_cast<int>(PTR_ERR(kn));
	}
	kobj->dir_node = kn;
	return 0;
}

void sysfs_drop_kobj_dir(kobject* kobj)
{
	kernfs_node* kn;
	{
		SpinGuard guard(sysfs_target_lock);
		kn = kobj->dir_node;
		kobj->dir_node = nullptr;
	}
	if (!kn)
		return;
	WARN_ON_ONCE(!kernfs_is_dir(kn));
	kernfs_delete(kn);
}

int sysfs_rename_kobj_dir(kobject* kobj, const char* new_name, const void* new_ns)
{
	kernfs_node* kn = kobj->dir_node;
	kernfs_node* parent = kernfs_parent_get(kn);
	int err = kernfs_move_node(kn, parent, new_name, new_ns);
	kernfs_put(parent);
	return err;
}

int sysfs_move_kobj_dir(kobject* kobj, kobject* new_parent, const void* new_ns)
{
	kernfs_node* kn = kobj->dir_node;
	kernfs_node* parent = new_parent && new_parent->dir_node ? new_parent->dir_node : sysfs_top_node;
	return kernfs_move_node(kn, parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject* parent, const char* name)
{
	kernfs_node* kn = kernfs_make_sealed_dir(parent->dir_node, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_report_duplicate(parent->dir_node, name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

void sysfs_remove_mount_point(kobject* parent, const char* name)
{
	(void)kernfs_delete_child(parent->dir_node, name, nullptr);
}

int sysfs_start()
{
	kernfs_hierarchy* h = kernfs_new_hierarchy(nullptr, KERNFS_HIER_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(h))
		return static_cast<int>(PTR_ERR(h));
	sysfs_hierarchy = h;
	sysfs_top_node = kernfs_hierarchy_top(h);
	return 0;
}

} // namespace tarvo
