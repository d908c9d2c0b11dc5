// Sysfs attribute files: creation and removal, the show-buffer formatters,
// and the duplicate-name report.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "sysfs_internal.h"

namespace tarvo {

// --- Show-buffer formatting ------------------------------------------------------------

static bool sysfs_page_start(const char* buf)
{
	return buf && (reinterpret_cast<unsigned long>(buf) & (SYSFS_PAGE - 1)) == 0;
}

int sysfs_emit(char* buf, const char* fmt, ...)
{
	if (!sysfs_page_start(buf)) {
		WARN(true, "invalid sysfs_emit: buf:%p\n", buf);
		return 0;
	}
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf, SYSFS_PAGE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char* buf, int at, const char* fmt, ...)
{
	if (!sysfs_page_start(buf) || at < 0 || at >= static_cast<int>(SYSFS_PAGE)) {
		WARN(true, "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at);
		return 0;
	}
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf + at, SYSFS_PAGE - static_cast<size_t>(at), fmt, args);
	va_end(args);
	return len;
}

void sysfs_report_duplicate(kernfs_node* parent, const char* name)
{
	auto* buf = static_cast<char*>(kzalloc(SYSFS_PAGE, GFP_KERNEL));
	if (buf)
		(void)kernfs_path_from_node(parent, nullptr, buf, SYSFS_PAGE);
	pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf, name);
	dump_stack();
	kfree(buf);
}

// --- Creation and removal ----------------------------------------------------------------

static kobject* sysfs_dir_kobj(const kernfs_node* parent) { return static_cast<kobject*>(parent->priv); }

int sysfs_add_attr_file(kernfs_node* parent, const sysfs_attr* attr, u16 mode, u32 uid, u32 gid, const void* ns)
{
	kobject* kobj = sysfs_dir_kobj(parent);
	const sysfs_ops* ops = kobj->ktype ? kobj->ktype->attr_ops : nullptr;
	if (!ops) {
		WARN(true, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
		return -EINVAL;
	}
	kernfs_node* kn = kernfs_make_file(parent, attr->name, mode & 0777, uid, gid, SYSFS_PAGE,
					   sysfs_attr_file_ops(ops, mode & SYSFS_MODE_PREALLOC),
					   const_cast<sysfs_attr*>(attr), ns);
	if (!IS_ERR(kn))
		return 0;
	if (PTR_ERR(kn) == -EEXIST)
		sysfs_report_duplicate(parent, attr->name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_add_bin_attr_file(kernfs_node* parent, const sysfs_bin_attr* attr, u16 mode, u32 uid, u32 gid,
			    const void* ns)
{
	kernfs_node* kn = kernfs_make_file(parent, attr->attr.name, mode & 0777, uid, gid, attr->size,
					   sysfs_bin_file_ops(attr), const_cast<sysfs_bin_attr*>(attr), ns);
	if (!IS_ERR(kn))
		return 0;
	if (PTR_ERR(kn) == -EEXIST)
		sysfs_report_duplicate(parent, attr->attr.name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_create_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns)
{
	if (WARN_ON(!kobj || !kobj->dir_node || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	return sysfs_add_attr_file(kobj->dir_node, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject* kobj, const sysfs_attr* const* attrs)
{
	for (int i = 0; attrs[i]; i++) {
		if (int err = sysfs_create_file(kobj, attrs[i])) {
			while (--i >= 0)
				sysfs_remove_file(kobj, attrs[i]);
			return err;
		}
	}
	return 0;
}

// The named group's directory (or the object's own), with a reference.
static kernfs_node* sysfs_group_dir_get(kobject* kobj, const char* group)
{
	if (!group) {
		kernfs_get(kobj->dir_node);
		return kobj->dir_node;
	}
	return kernfs_find_and_get_ns(kobj->dir_node, group, nullptr);
}

int sysfs_add_file_to_group(kobject* kobj, const sysfs_attr* attr, const char* group)
{
	kernfs_node* parent = sysfs_group_dir_get(kobj, group);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	int err = sysfs_add_attr_file(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return err;
}

void sysfs_remove_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns)
{
	(void)kernfs_delete_child(kobj->dir_node, attr->name, ns);
}

void sysfs_remove_files(kobject* kobj, const sysfs_attr* const* attrs)
{
	for (int i = 0; attrs[i]; i++)
		sysfs_remove_file(kobj, attrs[i]);
}

void sysfs_remove_file_from_group(kobject* kobj, const sysfs_attr* attr, const char* group)
{
	kernfs_node* parent = sysfs_group_dir_get(kobj, group);
	if (!parent)
		return;
	(void)kernfs_delete_child(parent, attr->name, nullptr);
	kernfs_put(parent);
}

bool sysfs_remove_file_self(kobject* kobj, const sysfs_attr* attr)
{
	kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
	if (WARN_ON_ONCE(!kn))
		return false;
	const bool removed = kernfs_delete_self(kn);
	kernfs_put(kn);
	return removed;
}

kernfs_node* sysfs_break_active_protection(kobject* kobj, const sysfs_attr* attr)
{
	(void)kobject_get(kobj);
	kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
	if (!kn) {
		kobject_put(kobj);
		return nullptr;
	}
	kernfs_suspend_guard(kn);
	return kn;
}

void sysfs_unbreak_active_protection(kernfs_node* kn)
{
	kobject* kobj = sysfs_dir_kobj(kn->parent);
	kernfs_resume_guard(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

int sysfs_chmod_file(kobject* kobj, const sysfs_attr* attr, u16 mode)
{
	kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
	if (!kn)
		return -ENOENT;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_iattr_rwsem);
	kn->mode = static_cast<u16>((kn->mode & ~07777) | (mode & 07777));
	up_write(&h->kernfs_iattr_rwsem);
	kernfs_put(kn);
	return 0;
}

int sysfs_create_bin_file(kobject* kobj, const sysfs_bin_attr* attr)
{
	if (WARN_ON(!kobj || !kobj->dir_node || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	return sysfs_add_bin_attr_file(kobj->dir_node, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const sysfs_bin_attr* attr)
{
	(void)kernfs_delete_child(kobj->dir_node, attr->attr.name, nullptr);
}

ssize_t sysfs_bin_attr_simple_read(file*, kobject*, const sysfs_bin_attr* attr, char* buf, s64 off, size_t count)
{
	memcpy(buf, static_cast<const char*>(attr->priv) + off, count);
	return static_cast<ssize_t>(count);
}

} // namespace tarvo
