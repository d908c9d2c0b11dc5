// The "sysfs" file-system type: one super block of the sysfs hierarchy per
// network namespace, shared by every mount made from that namespace.
#include <tarvo/errno.h>
#include <tarvo/fs.h>
#include <tarvo/slab.h>

#include "sysfs_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

void sysfs_mount_free(fs_context* fc)
{
	auto* kfc = static_cast<kernfs_mount_context*>(fc->parse_private);
	if (kfc && kfc->ns_tag)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, const_cast<void*>(kfc->ns_tag));
	kernfs_free_mount_context(fc);
	kfree(kfc);
	fc->parse_private = nullptr;
}

int sysfs_mount_tree(fs_context* fc)
{
	auto* kfc = static_cast<kernfs_mount_context*>(fc->parse_private);
	int err = kernfs_mount_tree(fc);
	if (!err && kfc->new_sb_created)
		fc->root->d_super->internal_flags |= SB_I_USERNS_VISIBLE;
	return err;
}

const fs_context_operations sysfs_context_ops = {
	.free = sysfs_mount_free,
	.get_tree = sysfs_mount_tree,
};

int sysfs_mount_init(fs_context* fc)
{
	if (!(fc->requested_flags & SB_KERNMOUNT) && !kobj_ns_may_mount(KOBJ_NS_TYPE_NET))
		return -EPERM;
	auto* kfc = static_cast<kernfs_mount_context*>(kzalloc(sizeof(kernfs_mount_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->hierarchy = kernfs_hierarchy_of(sysfs_top_node);
	kfc->magic = SYSFS_MAGIC;
	fc->parse_private = kfc;
	fc->ops = &sysfs_context_ops;
	return 0;
}

void sysfs_unmount_sb(vfs_superblock* sb)
{
	void* tag = const_cast<void*>(kernfs_sb_tag(sb));
	kernfs_unmount_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, tag);
}

} // namespace

file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = sysfs_mount_init,
	.kill_instance = sysfs_unmount_sb,
};

int sysfs_register_type() { return register_filesystem(&sysfs_fs_type); }

void sysfs_notify(kobject* kobj, const char* dir, const char* attr)
{
	kernfs_node* parent = kobj->dir_node;
	if (!parent)
		return;
	kernfs_get(parent);
	if (dir) {
		kernfs_node* sub = kernfs_find_and_get_ns(parent, dir, nullptr);
		kernfs_put(parent);
		parent = sub;
		if (!parent)
			return;
	}
	kernfs_node* kn = kernfs_find_and_get_ns(parent, attr, nullptr);
	kernfs_put(parent);
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

} // namespace tarvo
