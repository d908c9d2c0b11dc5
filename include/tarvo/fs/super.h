// Super blocks (one per mounted file-system instance) and file-system types.
//
// Lifetime: `passive_count` keeps the memory (changed under the global
// super-block lock), `active_count` keeps the instance mounted (raised only
// from a non-zero value). A new instance comes back from sget_fc() locked
// (s_umount held for writing) and is born once vfs_get_tree() succeeded;
// shutdown sets dying, kill_instance's return sets dead, the last passive
// reference frees it after an RCU grace period.
//
// Locks: s_umount before the global super-block lock; inodes_lock before
// the inode hash lock before an inode's lock.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/fs/hlist_bl.h>
#include <tarvo/hlist.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu-rwsem.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct inode;
struct dentry;
struct file_system_type;
struct fs_context;
struct fs_parameter_spec;
struct mount_view;
struct seq_file;
struct kstatfs;
struct writeback_control;
struct xattr_handler;
struct export_operations;
struct block_device;
struct backing_dev_info;
struct user_namespace;
struct workqueue;
struct module;

// Super-block `flags`.
constexpr u64 SB_RDONLY = 0x1;
constexpr u64 SB_SYNCHRONOUS = 0x10;
constexpr u64 SB_MANDLOCK = 0x40;
constexpr u64 SB_DIRSYNC = 0x80;
constexpr u64 SB_NOATIME = 0x400;
constexpr u64 SB_NODIRATIME = 0x800;
constexpr u64 SB_SILENT = 0x8000;
constexpr u64 SB_POSIXACL = 0x10000;
constexpr u64 SB_DEAD = 0x200000;
constexpr u64 SB_KERNMOUNT = 0x400000;
constexpr u64 SB_I_VERSION = 0x800000;
constexpr u64 SB_DYING = 0x1000000;
constexpr u64 SB_LAZYTIME = 0x2000000;
constexpr u64 SB_SUBMOUNT = 0x4000000;
constexpr u64 SB_FORCE = 0x8000000;
constexpr u64 SB_NOSEC = 0x10000000;
constexpr u64 SB_BORN = 0x20000000;
constexpr u64 SB_ACTIVE = 0x40000000;
constexpr u64 SB_NOUSER = 0x80000000;

// Super-block `internal_flags`.
constexpr u64 SB_I_NOEXEC = 0x2;
constexpr u64 SB_I_NODEV = 0x4;
constexpr u64 SB_I_STABLE_WRITES = 0x8;
constexpr u64 SB_I_USERNS_VISIBLE = 0x10;
constexpr u64 SB_I_SKIP_SYNC = 0x100;
constexpr u64 SB_I_PERSB_BDI = 0x200;
constexpr u64 SB_I_TS_EXPIRY_WARNED = 0x400;
constexpr u64 SB_I_RETIRED = 0x800;
constexpr u64 SB_I_NOUMASK = 0x1000;
constexpr u64 SB_I_NOIDMAP = 0x2000;

// File-system type `type_flags`.
constexpr int FS_REQUIRES_DEV = 0x1;
constexpr int FS_HAS_SUBTYPE = 0x4;
constexpr int FS_USERNS_MOUNT = 0x8;
constexpr int FS_ALLOW_IDMAP = 0x20;
constexpr int FS_RENAME_DOES_D_MOVE = 0x8000;

struct superblock_ops {
	inode* (*alloc_inode)(vfs_superblock* sb);
	void (*destroy_inode)(inode* i);
	void (*free_inode)(inode* i);
	void (*dirty_inode)(inode* i, int flags);
	int (*write_inode)(inode* i, writeback_control* wbc);
	int (*drop_inode)(inode* i);
	void (*evict_inode)(inode* i);
	void (*put_super)(vfs_superblock* sb);
	int (*sync_fs)(vfs_superblock* sb, int wait);
	int (*freeze_super)(vfs_superblock* sb, int who, const void* owner);
	int (*freeze_fs)(vfs_superblock* sb);
	int (*thaw_super)(vfs_superblock* sb, int who, const void* owner);
	int (*unfreeze_fs)(vfs_superblock* sb);
	int (*statfs)(dentry* d, kstatfs* buf);
	int (*remount_fs)(vfs_superblock* sb, int* flags, char* data);
	void (*umount_begin)(vfs_superblock* sb);
	int (*show_options)(seq_file* m, dentry* root);
	int (*show_devname)(seq_file* m, dentry* root);
	int (*show_path)(seq_file* m, dentry* root);
	int (*show_stats)(seq_file* m, dentry* root);
	long (*nr_cached_objects)(vfs_superblock* sb, void* control);
	long (*free_cached_objects)(vfs_superblock* sb, void* control);
	void (*shutdown)(vfs_superblock* sb);
};

struct file_system_type {
	const char* name;
	int type_flags;
	int (*init_context)(fs_context* fc);
	const fs_parameter_spec* parameters;
	dentry* (*mount)(file_system_type* type, int flags, const char* dev_name, void* data);
	void (*kill_instance)(vfs_superblock* sb);
	module* owner;
	file_system_type* next; // registry link; null when not registered
	hlist_head instances;	// newest first; under the super-block lock
};

// A reclaimable-object list of one super block: unused dentries or inodes.
struct fs_lru {
	spinlock_t lock;
	list_links items; // oldest at the head
	long count;
};

// Freeze levels (write, page fault, internal) and their state.
constexpr int SB_FREEZE_LEVELS = 3;
struct sb_freeze_state {
	u16 frozen;
	int freeze_kcount;
	int freeze_ucount;
	percpu_rwsem rw_sem[SB_FREEZE_LEVELS];
};

struct vfs_superblock {
	list_links all_link; // global list of super blocks, newest last
	u32 dev;
	u8 block_shift;
	u64 block_size;
	s64 max_bytes;
	file_system_type* fs_type;
	const superblock_ops* ops;
	const export_operations* export_ops;
	u64 flags;
	u64 internal_flags;
	u64 magic;
	dentry* root;
	rw_semaphore s_umount;
	int passive_count; // under the super-block lock
	atomic_t active_count;
	const xattr_handler* const* xattr_handlers;
	hlist_bl_head anon_roots;
	list_links mounts; // mount entries of this instance (me_sb_link)
	block_device* bdev;
	void* bdev_file;
	backing_dev_info* bdi;
	hlist_node type_link;
	sb_freeze_state freeze_state;
	void* fs_private;
	u32 time_gran;
	s64 time_min, time_max;
	u32 notify_mask;
	void* notify_info;
	char id[32];
	u8 uuid[16];
	u8 uuid_len;
	char sysfs_name[37];
	u32 link_limit;
	mutex s_vfs_rename_mutex;
	char* subtype;
	const struct dentry_operations* dentry_ops;
	void* shrinker;
	atomic64_t remove_count;
	int ro_change_pending;
	u32 wb_err;
	workqueue* dio_done_wq;
	hlist_head pins;
	user_namespace* user_ns;
	fs_lru dentry_lru;
	fs_lru inode_lru;
	rcu_head free_rcu;
	work_item free_work;
	mutex s_sync_lock;
	int stack_depth;
	spinlock_t inodes_lock;
	list_links inodes;
	spinlock_t wb_list_lock;
	list_links wb_inodes;
};

// ---- Finding, creating and building trees (super.cpp) ----
[[nodiscard]] vfs_superblock* sget_fc(fs_context* fc, int (*test)(vfs_superblock*, fs_context*),
				      int (*set)(vfs_superblock*, fs_context*));
[[nodiscard]] vfs_superblock* sget(file_system_type* type, int (*test)(vfs_superblock*, void*),
				   int (*set)(vfs_superblock*, void*), int flags, void* data);
[[nodiscard]] int get_tree_nodev(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*));
[[nodiscard]] int get_tree_single(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*));
[[nodiscard]] int get_tree_keyed(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*), void* key);
[[nodiscard]] int vfs_get_tree(fs_context* fc);
[[nodiscard]] dentry* mount_nodev(file_system_type* type, int flags, void* data,
				  int (*fill_super)(vfs_superblock*, void*, int));
[[nodiscard]] dentry* mount_single(file_system_type* type, int flags, void* data,
				   int (*fill_super)(vfs_superblock*, void*, int));
int set_anon_super(vfs_superblock* sb, void* data);
int set_anon_super_fc(vfs_superblock* sb, fs_context* fc);
int super_key_test(vfs_superblock* sb, fs_context* fc);
int super_single_test(vfs_superblock* sb, fs_context* fc);

// ---- Tearing down ----
void generic_shutdown_super(vfs_superblock* sb);
void kill_anon_super(vfs_superblock* sb);
void kill_litter_super(vfs_superblock* sb);
void deactivate_super(vfs_superblock* sb);
void deactivate_locked_super(vfs_superblock* sb);
void drop_super(vfs_superblock* sb);
void drop_super_exclusive(vfs_superblock* sb);
// The first instance on the global list with device number dev, locked
// (release with drop_super or drop_super_exclusive); null when there is
// none or it is dying.
[[nodiscard]] vfs_superblock* super_by_dev(u32 dev, bool exclusive);

// ---- Anonymous devices ----
[[nodiscard]] int get_anon_bdev(u32* dev);
void free_anon_bdev(u32 dev);

// ---- Iteration and locking ----
void for_each_super(void (*f)(vfs_superblock*, void*), void* arg);
void iterate_supers_type(file_system_type* type, void (*f)(vfs_superblock*, void*), void* arg);
[[nodiscard]] bool superblock_lock(vfs_superblock* sb, bool exclusive);
void superblock_unlock(vfs_superblock* sb, bool exclusive);
[[nodiscard]] bool superblock_trylock_shared(vfs_superblock* sb);
[[nodiscard]] bool fc_mount_permitted(fs_context* fc);
// Applies a reconfiguration context to its instance (s_umount held for
// writing): 0 or a negative error.
[[nodiscard]] int super_reconfigure(fs_context* fc);

// Shrinker halves of one super block (count, then scan with a request size).
[[nodiscard]] long super_cache_count(vfs_superblock* sb);
long super_cache_scan(vfs_superblock* sb, unsigned long nr_to_scan);

// ---- File-system type registry (filesystems.cpp) ----
[[nodiscard]] int register_filesystem(file_system_type* type);
[[nodiscard]] int unregister_filesystem(file_system_type* type);
[[nodiscard]] file_system_type* get_fs_type(const char* name);
file_system_type* fs_type_get(file_system_type* type);
void fs_type_put(file_system_type* type);
[[nodiscard]] int list_bdev_fs_names(char* buf, size_t size);
// The /proc/filesystems text into buf (at most size bytes, NUL-terminated);
// returns the length it needs.
size_t filesystems_text(char* buf, size_t size);

// The owner and group that file systems with 16-bit identifiers report for
// identifiers they cannot store ("overflowuid", "overflowgid" under fs).
extern int fs_overflowuid;
extern int fs_overflowgid;

} // namespace tarvo
