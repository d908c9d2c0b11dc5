// Mounting a kernfs hierarchy: one super block per hierarchy and namespace
// tag, shared by every mount of the pair, and listed on the hierarchy so
// that notifications can find its cached inodes.
#include <tarvo/d_path.h>
#include <tarvo/errno.h>
#include <tarvo/random.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/uuid.h>

#include "kernfs_internal.h"

namespace tarvo {

kernfs_hierarchy* kernfs_hierarchy_of_sb(vfs_superblock* sb) { return kernfs_info(sb)->hierarchy; }

const void* kernfs_sb_tag(vfs_superblock* sb) { return kernfs_info(sb)->ns_tag; }

static int kernfs_mount_options(seq_file* sf, dentry* root)
{
	kernfs_node* kn = static_cast<kernfs_node*>(d_inode(root)->private_data);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	if (h->hooks && h->hooks->report_options)
		return h->hooks->report_options(sf, h);
	return 0;
}

static int kernfs_mount_path(seq_file* sf, dentry* root)
{
	kernfs_node* kn = static_cast<kernfs_node*>(d_inode(root)->private_data);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	if (h->hooks && h->hooks->report_path)
		return h->hooks->report_path(sf, kn, h);
	// The mount's root is always the hierarchy's top here: its path is "/".
	seq_puts(sf, "/");
	return 0;
}

static const superblock_ops kernfs_sb_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_inode_evict,
	.show_options = kernfs_mount_options,
	.show_path = kernfs_mount_path,
};

static int kernfs_same_sb(vfs_superblock* sb, fs_context* fc)
{
	const kernfs_sb_info* have = kernfs_info(sb);
	const auto* want = static_cast<const kernfs_sb_info*>(fc->sb_private);
	return have->hierarchy == want->hierarchy && have->ns_tag == want->ns_tag;
}

// Under the super-block lock: the new super block owns the tag now.
static int kernfs_claim_sb(vfs_superblock* sb, fs_context* fc)
{
	kernfs_info(sb)->sb = sb;
	static_cast<kernfs_mount_context*>(fc->parse_private)->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

static int kernfs_fill_sb(vfs_superblock* sb, const kernfs_mount_context* kfc)
{
	kernfs_sb_info* info = kernfs_info(sb);
	sb->internal_flags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->block_size = 4096;
	sb->block_shift = 12;
	sb->magic = kfc->magic;
	sb->ops = &kernfs_sb_ops;
	sb->time_gran = 1;
	kernfs_hierarchy* h = info->hierarchy;
	down_read(&h->kernfs_rwsem);
	inode* root = kernfs_inode_of(sb, h->top);
	up_read(&h->kernfs_rwsem);
	if (!root)
		return -ENOMEM;
	sb->root = d_make_root(root);
	if (!sb->root)
		return -ENOMEM;
	sb->dentry_ops = &kernfs_dentry_ops;
	d_set_d_op(sb->root, &kernfs_dentry_ops);
	return 0;
}

int kernfs_mount_tree(fs_context* fc)
{
	auto* kfc = static_cast<kernfs_mount_context*>(fc->parse_private);
	auto* info = static_cast<kernfs_sb_info*>(kzalloc(sizeof(kernfs_sb_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->hierarchy = kfc->hierarchy;
	info->ns_tag = kfc->ns_tag;
	INIT_LIST_HEAD(&info->link);
	fc->sb_private = info;

	vfs_superblock* sb = sget_fc(fc, kernfs_same_sb, kernfs_claim_sb);
	if (IS_ERR(sb))
		return static_cast<int>(PTR_ERR(sb));
	if (!sb->root) {
		kfc->new_sb_created = true;
		if (int err = kernfs_fill_sb(sb, kfc)) {
			deactivate_locked_super(sb);
			return err;
		}
		__atomic_fetch_or(&sb->flags, SB_ACTIVE, __ATOMIC_SEQ_CST); // nobody waits on it yet
		generate_random_uuid(sb->uuid);
		sb->uuid_len = sizeof(sb->uuid);
		kernfs_hierarchy* h = kfc->hierarchy;
		down_write(&h->kernfs_supers_rwsem);
		list_add_tail(&kernfs_info(sb)->link, &h->supers);
		up_write(&h->kernfs_supers_rwsem);
	}
	fc->root = dentry_get(sb->root);
	return 0;
}

void kernfs_free_mount_context(fs_context* fc)
{
	kfree(fc->sb_private);
	fc->sb_private = nullptr;
}

void kernfs_unmount_sb(vfs_superblock* sb)
{
	kernfs_sb_info* info = kernfs_info(sb);
	kernfs_hierarchy* h = info->hierarchy;
	down_write(&h->kernfs_supers_rwsem);
	if (!list_empty(&info->link))
		list_del_init(&info->link);
	up_write(&h->kernfs_supers_rwsem);
	kill_anon_super(sb);
	kfree(info);
}

} // namespace tarvo
