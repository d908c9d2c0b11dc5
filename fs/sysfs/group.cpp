// Sysfs attribute groups: files of one group in the object's directory or
// a named subdirectory, each shown as its visibility callback decides.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>

#include "sysfs_internal.h"

namespace tarvo {

// Group files are never writable by others nor executable.
constexpr u16 SYSFS_GROUP_MODE_MASK = SYSFS_MODE_PREALLOC | 0664;

static void sysfs_group_drop_files(kernfs_node* parent, const sysfs_attr_group* grp)
{
	if (grp->attrs)
		for (sysfs_attr* const* a = grp->attrs; *a; a++)
			(void)kernfs_delete_child(parent, (*a)->name, nullptr);
	if (grp->bin_attrs)
		for (const sysfs_bin_attr* const* b = grp->bin_attrs; *b; b++)
			(void)kernfs_delete_child(parent, (*b)->attr.name, nullptr);
}

static u16 sysfs_checked_mode(const char* name, u16 mode)
{
	if (mode & ~SYSFS_GROUP_MODE_MASK) {
		WARN(true, "Attribute %s: Invalid permissions 0%o\n", name, mode);
		mode &= SYSFS_GROUP_MODE_MASK;
	}
	return mode;
}

static int sysfs_group_add_files(kernfs_node* parent, kobject* kobj, u32 uid, u32 gid,
				 const sysfs_attr_group* grp, bool update)
{
	int err = 0;
	if (grp->attrs) {
		int i = 0;
		for (sysfs_attr* const* a = grp->attrs; *a && !err; a++, i++) {
			if (update)
				(void)kernfs_delete_child(parent, (*a)->name, nullptr);
			u16 mode = (*a)->mode;
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *a, i) & ~SYSFS_MODE_GROUP_HIDDEN;
				if (!mode)
					continue;
			}
			err = sysfs_add_attr_file(parent, *a, sysfs_checked_mode((*a)->name, mode), uid, gid, nullptr);
		}
	}
	if (grp->bin_attrs) {
		int i = 0;
		for (const sysfs_bin_attr* const* b = grp->bin_attrs; *b && !err; b++, i++) {
			if (update)
				(void)kernfs_delete_child(parent, (*b)->attr.name, nullptr);
			u16 mode = (*b)->attr.mode;
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, *b, i) & ~SYSFS_MODE_GROUP_HIDDEN;
				if (!mode)
					continue;
			}
			err = sysfs_add_bin_attr_file(parent, *b, sysfs_checked_mode((*b)->attr.name, mode), uid, gid,
						      nullptr);
		}
	}
	if (err)
		sysfs_group_drop_files(parent, grp);
	return err;
}

// Whether a named group is hidden, by what its first entry's visibility says.
static bool sysfs_group_hidden(kobject* kobj, const sysfs_attr_group* grp)
{
	u16 mode = 0;
	if (grp->attrs && grp->attrs[0] && grp->is_visible)
		mode = grp->is_visible(kobj, grp->attrs[0], 0);
	else if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
		mode = grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
	return mode & SYSFS_MODE_GROUP_HIDDEN;
}

static int sysfs_build_group(kobject* kobj, bool update, const sysfs_attr_group* grp)
{
	if (!kobj || (!update && !kobj->dir_node)) {
		WARN_ON(true);
		return -EINVAL;
	}
	if (update && !kobj->dir_node)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs)
		return 0;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	kernfs_node* kn = kobj->dir_node;
	bool found = false; // an update that found the group directory holds one more reference
	if (grp->name) {
		const bool hidden = sysfs_group_hidden(kobj, grp);
		kernfs_node* existing = update ? kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr) : nullptr;
		if (existing && hidden) {
			kernfs_delete(existing);
			kernfs_put(existing);
			return 0;
		}
		if (existing) {
			kn = existing;
			found = true;
		} else {
			if (hidden)
				return 0;
			kn = kernfs_make_dir(kobj->dir_node, grp->name, 0755, uid, gid, kobj, nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_report_duplicate(kobj->dir_node, grp->name);
				return static_cast<int>(PTR_ERR(kn));
			}
			update = false;
		}
	}
	kernfs_get(kn);
	int err = sysfs_group_add_files(kn, kobj, uid, gid, grp, update);
	if (err && grp->name && !found)
		kernfs_delete(kn);
	kernfs_put(kn);
	if (found)
		kernfs_put(kn);
	return err;
}

int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_build_group(kobj, false, grp); }

int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_build_group(kobj, true, grp); }

static int sysfs_build_groups(kobject* kobj, const sysfs_attr_group* const* groups, bool update)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		if (int err = sysfs_build_group(kobj, update, groups[i])) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

int sysfs_create_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
	return sysfs_build_groups(kobj, groups, false);
}

int sysfs_update_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
	return sysfs_build_groups(kobj, groups, true);
}

void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp)
{
	kernfs_node* parent = kobj->dir_node;
	if (!parent)
		return;
	kernfs_node* kn = parent;
	if (grp->name) {
		kn = kernfs_find_and_get_ns(parent, grp->name, nullptr);
		if (!kn)
			return;
	} else {
		kernfs_get(kn);
	}
	sysfs_group_drop_files(kn, grp);
	if (grp->name)
		kernfs_delete(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(kobject* kobj, const sysfs_attr_group* const* groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp)
{
	kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	int err = 0;
	int added = 0;
	for (; grp->attrs && grp->attrs[added] && !err; added++)
		err = sysfs_add_attr_file(parent, grp->attrs[added], grp->attrs[added]->mode, uid, gid, nullptr);
	if (err)
		for (int i = added - 2; i >= 0; i--)
			(void)kernfs_delete_child(parent, grp->attrs[i]->name, nullptr);
	kernfs_put(parent);
	return err;
}

void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp)
{
	kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, grp->name, nullptr);
	if (!parent)
		return;
	for (sysfs_attr* const* a = grp->attrs; a && *a; a++)
		(void)kernfs_delete_child(parent, (*a)->name, nullptr);
	kernfs_put(parent);
}

int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target, const char* link)
{
	kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, group, nullptr);
	if (!parent)
		return -ENOENT;
	int err = sysfs_link_in_dir(parent, target, link);
	kernfs_put(parent);
	return err;
}

void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link)
{
	kernfs_node* parent = kernfs_find_and_get_ns(kobj->dir_node, group, nullptr);
	if (!parent)
		return;
	(void)kernfs_delete_child(parent, link, nullptr);
	kernfs_put(parent);
}

int compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target, const char* target_name,
					 const char* link_name)
{
	kernfs_node* target_dir;
	{
		SpinGuard guard(sysfs_target_lock);
		target_dir = target->dir_node;
		kernfs_get(target_dir);
	}
	if (!target_dir)
		return -ENOENT;
	kernfs_node* entry = kernfs_find_and_get_ns(target_dir, target_name, nullptr);
	kernfs_put(target_dir);
	if (!entry)
		return -ENOENT;
	const char* name = link_name ? link_name : target_name;
	kernfs_node* link = kernfs_make_link(kobj->dir_node, name, entry);
	int err = 0;
	if (IS_ERR(link)) {
		err = static_cast<int>(PTR_ERR(link));
		if (err == -EEXIST)
			sysfs_report_duplicate(kobj->dir_node, name);
	}
	kernfs_put(entry);
	return err;
}

} // namespace tarvo
