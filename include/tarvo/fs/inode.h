// The in-memory inode: one per cached file of a mounted file system.
//
// Lifetime: `count` references; at 0 the inode either stays cached on its
// super block's inode LRU (linked, hashed, super block active) or is
// evicted: state goes to freeing, the file system's evict runs, the inode
// leaves the hash (waking lookups waiting on it) and is freed after an RCU
// grace period, so RCU hash walkers see either a live or a freeing inode.
// The `new` state bit marks an inode still being read in: lookups that find
// it wait for unlock_new_inode().
//
// Locks (outermost first): sb->inodes_lock, then the inode hash lock, then
// inode->lock. inode->lock comes before any of its dentries' locks.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/hlist.h>
#include <tarvo/kdev_t.h>
#include <tarvo/list.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>
#include <tarvo/time64.h>
#include <tarvo/types.h>

namespace tarvo {

struct vfs_superblock;
struct dentry;
struct file;
struct file_operations;
struct path;
struct address_space;
struct mount_idmap;
struct attr_change;
struct stat_record;
struct fileattr;
struct posix_acl;
struct fiemap_extent_info;
struct offset_ctx;
struct pipe_info;
struct char_device;
struct link_release;
struct file_lock_ctx;

using umode_t = u16;

// File type and permission bits of `mode`. Host test builds may have the
// C library's macros of the same names and values already.
#ifndef S_IFMT
constexpr umode_t S_IFMT = 0xF000;
constexpr umode_t S_IFIFO = 0x1000;
constexpr umode_t S_IFCHR = 0x2000;
constexpr umode_t S_IFDIR = 0x4000;
constexpr umode_t S_IFBLK = 0x6000;
constexpr umode_t S_IFREG = 0x8000;
constexpr umode_t S_IFLNK = 0xA000;
constexpr umode_t S_IFSOCK = 0xC000;
constexpr umode_t S_ISUID = 0x800;
constexpr umode_t S_ISGID = 0x400;
constexpr umode_t S_ISVTX = 0x200;
constexpr umode_t S_IXGRP = 0x8;
constexpr bool S_ISDIR(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISREG(umode_t m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISLNK(umode_t m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISCHR(umode_t m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(umode_t m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(umode_t m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(umode_t m) { return (m & S_IFMT) == S_IFSOCK; }
#endif
constexpr umode_t S_IRWXUGO = 0x1FF;
constexpr umode_t S_IALLUGO = 0xFFF;


// `op_flags` hints.
constexpr u16 IOP_FASTPERM = 0x1;
constexpr u16 IOP_LOOKUP = 0x2;
constexpr u16 IOP_NOFOLLOW = 0x4;
constexpr u16 IOP_XATTR = 0x8;
constexpr u16 IOP_DEFAULT_READLINK = 0x10;

// `state` bits.
constexpr u32 I_NEW = 0x1;
constexpr u32 I_SYNC = 0x2;
constexpr u32 I_LRU_ISOLATING = 0x4;
constexpr u32 I_DIRTY_SYNC = 0x8;
constexpr u32 I_DIRTY_DATASYNC = 0x10;
constexpr u32 I_DIRTY_PAGES = 0x20;
constexpr u32 I_WILL_FREE = 0x40;
constexpr u32 I_FREEING = 0x80;
constexpr u32 I_CLEAR = 0x100;
constexpr u32 I_REFERENCED = 0x200;
constexpr u32 I_LINKABLE = 0x400;
constexpr u32 I_DIRTY_TIME = 0x800;
constexpr u32 I_CREATING = 0x4000;
constexpr u32 I_DONTCACHE = 0x8000;
constexpr u32 I_SYNC_QUEUED = 0x10000;
constexpr u32 I_PINNING_WB = 0x20000;
constexpr u32 I_DIRTY_ALL = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES | I_DIRTY_TIME;

// `flags` bits.
constexpr u32 S_SYNC = 0x1;
constexpr u32 S_NOATIME = 0x2;
constexpr u32 S_APPEND = 0x4;
constexpr u32 S_IMMUTABLE = 0x8;
constexpr u32 S_DEAD = 0x10;
constexpr u32 S_DIRSYNC = 0x40;
constexpr u32 S_NOCMTIME = 0x80;
constexpr u32 S_SWAPFILE = 0x100;
constexpr u32 S_PRIVATE = 0x200;
constexpr u32 S_AUTOMOUNT = 0x800;
constexpr u32 S_NOSEC = 0x1000;
constexpr u32 S_KERNEL_FILE = 0x20000;

// Time-update bits of `which`.
constexpr int S_ATIME = 0x1;
constexpr int S_MTIME = 0x2;
constexpr int S_CTIME = 0x4;
constexpr int S_VERSION = 0x8;

struct inode_operations {
	dentry* (*lookup)(inode* dir, dentry* d, unsigned int lookup_flags);
	const char* (*get_link)(dentry* d, inode* i, link_release* done);
	int (*permission)(mount_idmap* idmap, inode* i, int mask);
	posix_acl* (*get_inode_acl)(inode* i, int type, bool rcu);
	int (*readlink)(dentry* d, char* ubuf, int buflen);
	int (*create)(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool excl);
	int (*link)(dentry* old_dentry, inode* dir, dentry* new_dentry);
	int (*unlink)(inode* dir, dentry* d);
	int (*symlink)(mount_idmap* idmap, inode* dir, dentry* d, const char* target);
	int (*mkdir)(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode);
	int (*rmdir)(inode* dir, dentry* d);
	int (*mknod)(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t rdev);
	int (*rename)(mount_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir,
		      dentry* new_dentry, unsigned int flags);
	int (*setattr)(mount_idmap* idmap, dentry* d, attr_change* attr);
	int (*getattr)(mount_idmap* idmap, const path* p, stat_record* stat, u32 request_mask,
		       unsigned int query_flags);
	ssize_t (*listxattr)(dentry* d, char* list, size_t size);
	int (*fiemap)(inode* i, fiemap_extent_info* info, u64 start, u64 len);
	int (*update_time)(inode* i, int which);
	int (*atomic_open)(inode* dir, dentry* d, file* f, unsigned int open_flags, umode_t create_mode);
	int (*tmpfile)(mount_idmap* idmap, inode* dir, file* f, umode_t mode);
	posix_acl* (*get_acl)(mount_idmap* idmap, dentry* d, int type);
	int (*set_acl)(mount_idmap* idmap, dentry* d, posix_acl* acl, int type);
	int (*fileattr_set)(mount_idmap* idmap, dentry* d, fileattr* fa);
	int (*fileattr_get)(dentry* d, fileattr* fa);
	offset_ctx* (*get_offset_ctx)(inode* i);
};

struct inode {
	umode_t mode;
	u16 op_flags;
	u32 uid, gid;
	u32 flags;
	const inode_operations* ops;
	vfs_superblock* sb;
	address_space* mapping; // normally the inode's own page cache
	u64 ino;
	u32 nlink; // change only through set_nlink/inc_nlink/drop_nlink/clear_nlink
	dev_t rdev;
	s64 size;
	s64 atime_sec, mtime_sec, ctime_sec;
	u32 atime_nsec, mtime_nsec, ctime_nsec;
	u32 generation;
	spinlock_t lock; // guards state, hash insertion, LRU membership, aliases
	u16 bytes;
	u8 blkbits;
	u8 write_hint;
	u64 blocks;
	u32 state;
	rw_semaphore i_rwsem; // the inode lock
	u64 dirtied_at, time_dirtied_at;
	hlist_node hash_link;
	list_links io_link;
	list_links lru_link;
	list_links sb_link;
	list_links writeback_link;
	union {
		hlist_head aliases;
		rcu_head free_rcu;
	};
	atomic64_t version;
	atomic64_t sequence;
	atomic_t count;
	atomic_t dio_count;
	atomic_t write_count;
	atomic_t read_count;
	union {
		const file_operations* fops;
		void (*free_cb)(inode* i);
	};
	file_lock_ctx* lock_ctx;
	address_space data; // the inode's own page cache
	list_links devices;
	union {
		pipe_info* pipe;
		char_device* cdev;
		char* link;
		unsigned int dir_sequence;
	};
	u32 notify_mask;
	void* notify_marks;
	void* private_data;
};

// ---- Allocation and lifetime (inode.cpp) ----
[[nodiscard]] inode* new_inode(vfs_superblock* sb);
[[nodiscard]] inode* new_unlisted_inode(vfs_superblock* sb);
// The constructor of inode caches: a file system's own cache of records
// that embed an inode calls it on the embedded inode.
void inode_init_once(void* object);
int inode_init_always_gfp(vfs_superblock* sb, inode* i, unsigned int gfp);
void inode_sb_list_add(inode* i);
void ihold(inode* i);
[[nodiscard]] inode* igrab(inode* i);
void iput(inode* i);
void clear_inode(inode* i);
void free_inode_nonrcu(inode* i);
int generic_delete_inode(inode* i);
[[nodiscard]] int inode_needs_sync(inode* i);

// ---- Hash and lookup (inode_hash.cpp) ----
void __insert_inode_hash(inode* i, unsigned long hashval);
inline void insert_inode_hash(inode* i) { __insert_inode_hash(i, i->ino); }
void __remove_inode_hash(inode* i);
inline void remove_inode_hash(inode* i) { __remove_inode_hash(i); }
[[nodiscard]] inode* iget_locked(vfs_superblock* sb, u64 ino);
[[nodiscard]] inode* iget5_locked(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*),
				  int (*set)(inode*, void*), void* data);
[[nodiscard]] inode* inode_insert5(inode* i, unsigned long hashval, int (*test)(inode*, void*),
				   int (*set)(inode*, void*), void* data);
[[nodiscard]] inode* ilookup(vfs_superblock* sb, u64 ino);
[[nodiscard]] inode* ilookup5(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
[[nodiscard]] inode* ilookup5_nowait(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*),
				     void* data);
[[nodiscard]] inode* find_inode_rcu(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*),
				    void* data);
[[nodiscard]] inode* find_inode_by_ino_rcu(vfs_superblock* sb, u64 ino);
[[nodiscard]] int insert_inode_locked(inode* i);
void unlock_new_inode(inode* i);
void discard_new_inode(inode* i);
void iget_failed(inode* i);
[[nodiscard]] u64 iunique(vfs_superblock* sb, u64 max_reserved);
[[nodiscard]] unsigned int get_next_ino();

// ---- Link counts ----
void set_nlink(inode* i, unsigned int n);
void inc_nlink(inode* i);
void drop_nlink(inode* i);
void clear_nlink(inode* i);

// ---- Whole-super-block eviction, reclaim ----
void evict_inodes(vfs_superblock* sb);
void inode_invalidate_sb(vfs_superblock* sb);
unsigned long inode_prune_sb(vfs_superblock* sb, unsigned long nr_to_scan);
// Caches an unused inode on its super block's LRU (i->lock held).
void inode_lru_add(inode* i, bool rotate);

// ---- Time stamps ----
[[nodiscard]] timespec64 current_time(inode* i);
[[nodiscard]] timespec64 timestamp_truncate(timespec64 ts, inode* i);
timespec64 inode_set_ctime_current(inode* i);
int inode_update_timestamps(inode* i, int which);
int generic_update_time(inode* i, int which);
int inode_update_time(inode* i, int which);
// Access-time update of a read through path p (the mount's and super
// block's atime rules), and the write-time update of an open file.
[[nodiscard]] bool atime_update_needed(const path* p, inode* i);
void touch_atime(const path* p);
int file_update_time(file* f);
inline void inode_set_mtime_to_ts(inode* i, timespec64 ts)
{
	i->mtime_sec = ts.tv_sec;
	i->mtime_nsec = u32(ts.tv_nsec);
}
inline void inode_set_atime_to_ts(inode* i, timespec64 ts)
{
	i->atime_sec = ts.tv_sec;
	i->atime_nsec = u32(ts.tv_nsec);
}
inline void inode_set_ctime_to_ts(inode* i, timespec64 ts)
{
	i->ctime_sec = ts.tv_sec;
	i->ctime_nsec = u32(ts.tv_nsec);
}

// ---- Others ----
void init_special_inode(inode* i, umode_t mode, dev_t rdev);
void inode_init_owner(mount_idmap* idmap, inode* i, const inode* dir, umode_t mode);
void inode_set_flags(inode* i, u32 flags, u32 mask);
void inode_nohighmem(inode* i);
void lock_two_nondirectories(inode* a, inode* b);
void unlock_two_nondirectories(inode* a, inode* b);

inline void inode_lock(inode* i) { down_write(&i->i_rwsem); }
inline void inode_unlock(inode* i) { up_write(&i->i_rwsem); }
inline void inode_lock_shared(inode* i) { down_read(&i->i_rwsem); }
inline void inode_unlock_shared(inode* i) { up_read(&i->i_rwsem); }
inline s64 i_size_read(const inode* i) { return READ_ONCE(i->size); }
inline void i_size_write(inode* i, s64 size) { WRITE_ONCE(i->size, size); }

// Shared defaults of a fresh inode.
extern const inode_operations empty_iops;
extern const file_operations no_open_fops;
extern const address_space_ops empty_aops;

// Statistics for /proc/sys/fs/inode-nr and inode-state.
void inode_state_refresh(long out[7]);

// Start-up: the inode hash table and "inode_cache".
void inode_init_early();
void inode_init();

} // namespace tarvo
