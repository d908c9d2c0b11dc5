// Sysfs links between kernel-object directories.
#include <tarvo/bug.h>
#include <tarvo/errno.h>

#include "sysfs_internal.h"

namespace tarvo {

// The target's directory with a reference, read under the target lock so
// that it cannot be removed in between; null when it has none.
static kernfs_node* sysfs_target_dir_get(kobject* target)
{
	SpinGuard guard(sysfs_target_lock);
	kernfs_node* kn = target->dir_node;
	kernfs_get(kn);
	return kn;
}

static int sysfs_link_under(kernfs_node* parent, kobject* target, const char* name, bool warn)
{
	if (WARN_ON(!name || !parent))
		return -EINVAL;
	kernfs_node* target_dir = sysfs_target_dir_get(target);
	if (!target_dir)
		return -ENOENT;
	kernfs_node* kn = kernfs_make_link(parent, name, target_dir);
	kernfs_put(target_dir);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_report_duplicate(parent, name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_link_in_dir(kernfs_node* parent, kobject* target, const char* name)
{
	return sysfs_link_under(parent, target, name, true);
}

static kernfs_node* sysfs_dir_or_top(kobject* kobj) { return kobj ? kobj->dir_node : sysfs_top_node; }

static int sysfs_create_link_warn(kobject* kobj, kobject* target, const char* name, bool warn)
{
	kernfs_node* parent = sysfs_dir_or_top(kobj);
	if (!parent)
		return -EFAULT;
	return sysfs_link_under(parent, target, name, warn);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
	return sysfs_create_link_warn(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name)
{
	return sysfs_create_link_warn(kobj, target, name, false);
}

void sysfs_remove_link(kobject* kobj, const char* name)
{
	(void)kernfs_delete_child(sysfs_dir_or_top(kobj), name, nullptr);
}

void sysfs_drop_target_link(kobject* kobj, kobject* target, const char* name)
{
	const void* ns = nullptr;
	{
		SpinGuard guard(sysfs_target_lock);
		if (target->dir_node && (kobj->dir_node->flags & KERNFS_NAMESPACED))
			ns = target->dir_node->ns;
	}
	(void)kernfs_delete_child(kobj->dir_node, name, ns);
}

int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
			 const void* new_ns)
{
	kernfs_node* parent = sysfs_dir_or_top(kobj);
	const void* old_ns = target->dir_node ? target->dir_node->ns : nullptr;
	kernfs_node* kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
	if (!kn)
		return -ENOENT;
	int err = -EINVAL;
	if (kernfs_kind_of(kn) == KERNFS_LINK && kn->link.target->priv == target)
		err = kernfs_move_node(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return err;
}

} // namespace tarvo
