// Kernfs internals shared by the node tree, files, links and the mount.
#pragma once

#include <tarvo/fs.h>
#include <tarvo/kernfs.h>
#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>

namespace tarvo {

extern spinlock_t kernfs_id_lock;
extern rwlock_t kernfs_name_lock;

[[nodiscard]] inline int kernfs_active_count(const kernfs_node* kn)
{
	return __atomic_load_n(&kn->active, __ATOMIC_ACQUIRE);
}
[[nodiscard]] inline bool kernfs_is_active(const kernfs_node* kn) { return kernfs_active_count(kn) >= 0; }
[[nodiscard]] inline bool kernfs_is_linked(const kernfs_node* kn) { return !RB_EMPTY_NODE(&kn->sibling); }

// The change and modification times of a directory whose children changed.
void kernfs_stamp_parent(kernfs_node* parent);

// One mounted super block of a hierarchy (also the super block's fs_private).
struct kernfs_sb_info {
	vfs_superblock* sb;
	kernfs_hierarchy* hierarchy;
	const void* ns_tag;
	list_links link; // in the hierarchy's supers, under kernfs_supers_rwsem
};

[[nodiscard]] inline kernfs_sb_info* kernfs_info(vfs_superblock* sb)
{
	return static_cast<kernfs_sb_info*>(sb->fs_private);
}
void kernfs_inode_sync(kernfs_node* kn, inode* i);
void kernfs_inode_evict(inode* i);
int kernfs_vfs_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask,
		       unsigned int query_flags);
int kernfs_vfs_permission(mount_idmap* idmap, inode* i, int mask);
int kernfs_vfs_setattr(mount_idmap* idmap, dentry* d, attr_change* change);

// The VFS faces of nodes: inode and file operations of files, directories
// and links, and the dentry operations.
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_link_iops;
extern const file_operations kernfs_file_fops;
extern const file_operations kernfs_dir_fops;
extern const dentry_operations kernfs_dentry_ops;

// One per file node with open instances (the node's open_set), freed after
// an RCU grace period; list and counts under the node's open-file mutex.
struct kernfs_open_set {
	rcu_head rcu;
	u32 event_seq; // atomic; starts at 1, bumped by every notification
	waitqueue_head poll;
	list_links instances;
	u32 mapped_count;
	u32 unreleased_count;
};

[[nodiscard]] mutex* open_file_mutex(const kernfs_node* kn);
[[nodiscard]] int kernfs_join_open_set(kernfs_node* kn, kernfs_open_instance* of);
void kernfs_forget_instance(kernfs_node* kn, kernfs_open_instance* of, bool failed_open);
// Calls release once per instance; the node's open-file mutex held.
void kernfs_call_release(kernfs_node* kn, kernfs_open_instance* of);

// Removal asks the open files of a drained node to give up mappings and
// call release (kernfs_wait_inactive).
[[nodiscard]] bool kernfs_needs_revoke(kernfs_node* kn);
void kernfs_revoke_open_files(kernfs_node* kn);
void kernfs_open_start_up();

} // namespace tarvo
