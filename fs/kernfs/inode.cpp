// Kernfs inodes: built on demand from nodes, with the owner, group and
// times kept in the node's attribute record so that they outlive the inode.
#include <tarvo/attr.h>
#include <tarvo/errno.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/mutex.h>
#include <tarvo/pagemap.h>
#include <tarvo/namei.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/timekeeping.h>

#include "kernfs_internal.h"

namespace tarvo {

// Taken only to make a node's first attribute record.
static DEFINE_MUTEX(kernfs_attrs_alloc_lock);

kernfs_iattrs* kernfs_attrs_get(kernfs_node* kn)
{
	MutexGuard guard(kernfs_attrs_alloc_lock);
	if (kn->attrs)
		return kn->attrs;
	auto* attrs = static_cast<kernfs_iattrs*>(kzalloc(sizeof(kernfs_iattrs), GFP_KERNEL));
	if (!attrs)
		return nullptr;
	ktime_get_real_ts64(&attrs->atime);
	attrs->mtime = attrs->atime;
	attrs->ctime = attrs->atime;
	kn->attrs = attrs;
	return attrs;
}

// kernfs_iattr_rwsem held for writing.
static int kernfs_apply_attrs(kernfs_node* kn, const attr_change* change)
{
	kernfs_iattrs* attrs = kernfs_attrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	if (change->valid & ATTR_UID)
		attrs->uid = change->uid;
	if (change->valid & ATTR_GID)
		attrs->gid = change->gid;
	if (change->valid & ATTR_ATIME)
		attrs->atime = change->atime;
	if (change->valid & ATTR_MTIME)
		attrs->mtime = change->mtime;
	if (change->valid & ATTR_CTIME)
		attrs->ctime = change->ctime;
	if (change->valid & ATTR_MODE)
		kn->mode = change->mode;
	return 0;
}

int kernfs_change_attrs(kernfs_node* kn, const attr_change* change)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_iattr_rwsem);
	int err = kernfs_apply_attrs(kn, change);
	up_write(&h->kernfs_iattr_rwsem);
	return err;
}

static void set_times(inode* i, const kernfs_iattrs* attrs)
{
	inode_set_atime_to_ts(i, attrs->atime);
	inode_set_mtime_to_ts(i, attrs->mtime);
	inode_set_ctime_to_ts(i, attrs->ctime);
}

void kernfs_inode_sync(kernfs_node* kn, inode* i)
{
	i->mode = kn->mode;
	if (const kernfs_iattrs* attrs = kn->attrs) {
		i->uid = attrs->uid;
		i->gid = attrs->gid;
		set_times(i, attrs);
	}
	if (kernfs_is_dir(kn))
		set_nlink(i, static_cast<unsigned int>(kn->dir.child_dirs + 2));
}

static void kernfs_init_inode(kernfs_node* kn, inode* i)
{
	kernfs_get(kn);
	i->private_data = kn;
	i->data.ops = &ram_aops;
	i->ops = &kernfs_file_iops;
	i->generation = 1;
	i->mode = kn->mode;
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	inode_set_ctime_to_ts(i, now);
	{
		kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
		down_read(&h->kernfs_iattr_rwsem);
		kernfs_inode_sync(kn, i);
		up_read(&h->kernfs_iattr_rwsem);
	}
	switch (kernfs_kind_of(kn)) {
	case KERNFS_DIR:
		// A sealed directory gets the same operations: without directory
		// hooks nothing can be created in it through the VFS.
		i->ops = &kernfs_dir_iops;
		i->fops = &kernfs_dir_fops;
		break;
	case KERNFS_FILE:
		i_size_write(i, kn->file.size);
		i->fops = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		i->ops = &kernfs_link_iops;
		break;
	default:
		break;
	}
}

inode* kernfs_inode_of(vfs_superblock* sb, kernfs_node* kn)
{
	inode* i = iget_locked(sb, kn->id);
	if (i && (i->state & I_NEW)) {
		kernfs_init_inode(kn, i);
		unlock_new_inode(i);
	}
	return i;
}

[[nodiscard]] static kernfs_node* node_of(const inode* i) { return static_cast<kernfs_node*>(i->private_data); }

int kernfs_vfs_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	kernfs_node* kn = node_of(i);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_read(&h->kernfs_iattr_rwsem);
	kernfs_inode_sync(kn, i);
	generic_fillattr(idmap, request_mask, i, sr);
	up_read(&h->kernfs_iattr_rwsem);
	return 0;
}

int kernfs_vfs_permission(mount_idmap* idmap, inode* i, int mask)
{
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	kernfs_node* kn = node_of(i);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_read(&h->kernfs_iattr_rwsem);
	kernfs_inode_sync(kn, i);
	int err = generic_permission(idmap, i, mask);
	up_read(&h->kernfs_iattr_rwsem);
	return err;
}

int kernfs_vfs_setattr(mount_idmap* idmap, dentry* d, attr_change* change)
{
	inode* i = d_inode(d);
	kernfs_node* kn = node_of(i);
	if (!kn)
		return -EINVAL;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_iattr_rwsem);
	int err = setattr_prepare(idmap, d, change);
	if (!err)
		err = kernfs_apply_attrs(kn, change);
	if (!err)
		setattr_copy(idmap, i, change);
	up_write(&h->kernfs_iattr_rwsem);
	return err;
}

void kernfs_inode_evict(inode* i)
{
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
	kernfs_put(node_of(i));
}

const inode_operations kernfs_file_iops = {
	.permission = kernfs_vfs_permission,
	.setattr = kernfs_vfs_setattr,
	.getattr = kernfs_vfs_getattr,
};

} // namespace tarvo
