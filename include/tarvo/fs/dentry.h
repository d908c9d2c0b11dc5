// Directory entries: one per name that a path walk resolved (positive: an
// inode) or failed to resolve (negative). Entries form a tree through their
// parent pointers, are found by (parent, name) in one global hash table and
// hang off their inode's alias list.
//
// Lifetime: a count above 0 means in use; 0 means cached (on the super
// block's LRU, or on one reclaimer's dispose list); a negative count means
// dead. Dead entries never come back: lookups that meet one fail to take a
// reference and retry. Memory is freed after an RCU grace period (unless
// DN_NO_RCU_FREE), so lock-free walkers may look at a dying entry and must
// validate what they saw with d_change_seq.
//
// Locks (outermost first): inode->lock, then the parent entry's d_ref lock,
// then the child's. rename_lock (a sequence lock) is written by moves and
// read by lookups that may miss because of one.
#pragma once

#include <tarvo/fs/hashed_name.h>
#include <tarvo/fs/hlist_bl.h>
#include <tarvo/hlist.h>
#include <tarvo/list.h>
#include <tarvo/lockref.h>
#include <tarvo/rcupdate.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct file;
struct inode;
struct vfs_superblock;
struct path;
struct mount_view;
struct waitqueue_head;
struct dentry_operations;

constexpr unsigned int DNAME_INLINE_LEN = 40; // 39 bytes and the NUL

// d_state_flags bits.
constexpr u32 DN_HASH_OP = 0x1;
constexpr u32 DN_COMPARE_OP = 0x2;
constexpr u32 DN_REVALIDATE_OP = 0x4;
constexpr u32 DN_DELETE_OP = 0x8;
constexpr u32 DN_PRUNE_OP = 0x10;
constexpr u32 DN_DISCONNECTED = 0x20;
constexpr u32 DN_REFERENCED = 0x40;
constexpr u32 DN_DONT_CACHE = 0x80;
constexpr u32 DN_CANT_MOUNT = 0x100;
constexpr u32 DN_TREE_KILL = 0x200;
constexpr u32 DN_ON_SHRINK_LIST = 0x400;
constexpr u32 DN_WEAK_REVALIDATE_OP = 0x800;
constexpr u32 DN_SILLY_RENAMED = 0x1000;
constexpr u32 DN_PARENT_WATCHED = 0x4000;
constexpr u32 DN_KILLED = 0x8000;
constexpr u32 DN_MOUNTED = 0x10000;
constexpr u32 DN_NEEDS_AUTOMOUNT = 0x20000;
constexpr u32 DN_MANAGE_TRANSIT = 0x40000;
constexpr u32 DN_ON_LRU = 0x80000;
constexpr u32 DN_TYPE_MASK = 0x700000;
constexpr u32 DN_REAL_OP = 0x4000000;
constexpr u32 DN_IN_LOOKUP = 0x10000000;
constexpr u32 DN_CURSOR = 0x20000000;
constexpr u32 DN_NO_RCU_FREE = 0x40000000;

constexpr u32 DN_MANAGED_MASK = DN_MOUNTED | DN_NEEDS_AUTOMOUNT | DN_MANAGE_TRANSIT;

// Entry types (within DN_TYPE_MASK).
constexpr u32 DN_TYPE_NEGATIVE = 0;
constexpr u32 DN_TYPE_DIR = 0x200000;
constexpr u32 DN_TYPE_AUTODIR = 0x300000; // a directory without a lookup operation
constexpr u32 DN_TYPE_REGULAR = 0x400000;
constexpr u32 DN_TYPE_SPECIAL = 0x500000;
constexpr u32 DN_TYPE_SYMLINK = 0x600000;

struct dentry {
	u32 d_state_flags;	       // written under d_ref.lock
	seqcount_t d_change_seq;       // odd while name, parent or inode change
	hlist_bl_node d_hash_link;     // dcache_hash chain, or the sb's anonymous roots
	dentry* d_parent_entry;	       // a root points to itself
	hashed_name d_qname;
	inode* d_node;		       // none for a negative entry
	unsigned char d_iname[DNAME_INLINE_LEN];
	const dentry_operations* d_op_table;
	vfs_superblock* d_super;
	unsigned long d_stamp;
	void* d_fs_private;
	lockref d_ref;		       // the entry's lock and its count
	union {
		list_links d_lru_link;	       // sb dentry LRU or a dispose list
		waitqueue_head* d_lookup_waitq; // while DN_IN_LOOKUP
	};
	hlist_node d_sibling_link;     // in the parent's d_child_list
	hlist_head d_child_list;
	union {
		hlist_node d_alias_link;       // inode's alias list
		hlist_bl_node d_lookup_link;   // lookup_wait_hash, while in lookup
		rcu_head d_rcu_head;
	};
};

struct dentry_operations {
	int (*revalidate)(dentry* d, unsigned int lookup_flags);
	int (*weak_revalidate)(dentry* d, unsigned int lookup_flags);
	int (*hash)(const dentry* parent, hashed_name* name);
	int (*compare)(const dentry* d, unsigned int length, const char* chars, const hashed_name* name);
	int (*d_delete)(const dentry* d);
	int (*init)(dentry* d);
	void (*release)(dentry* d);
	void (*prune)(dentry* d);
	void (*iput)(dentry* d, inode* i);
	char* (*dname)(dentry* d, char* buffer, int length);
	mount_view* (*automount)(path* p);
	int (*manage)(const path* p, bool lockfree);
	dentry* (*real)(dentry* d, int kind);
};

struct dentry_name_snapshot {
	hashed_name name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

// rename_lock: a sequence lock (writers hold the spin lock and bump the count).
struct rename_seqlock {
	seqcount_t seq;
	spinlock_t lock;
};
extern rename_seqlock rename_lock;

// ---- Classification ----
[[nodiscard]] inline u32 d_entry_type(const dentry* d) { return READ_ONCE(d->d_state_flags) & DN_TYPE_MASK; }
[[nodiscard]] inline bool d_is_negative(const dentry* d) { return d_entry_type(d) == DN_TYPE_NEGATIVE; }
[[nodiscard]] inline bool d_is_positive(const dentry* d) { return !d_is_negative(d); }
[[nodiscard]] inline bool d_can_lookup(const dentry* d) { return d_entry_type(d) == DN_TYPE_DIR; }
[[nodiscard]] inline bool d_is_dir(const dentry* d)
{
	u32 t = d_entry_type(d);
	return t == DN_TYPE_DIR || t == DN_TYPE_AUTODIR;
}
[[nodiscard]] inline bool d_is_reg(const dentry* d) { return d_entry_type(d) == DN_TYPE_REGULAR; }
[[nodiscard]] inline bool d_is_symlink(const dentry* d) { return d_entry_type(d) == DN_TYPE_SYMLINK; }
[[nodiscard]] inline bool d_unhashed(const dentry* d) { return hlist_bl_unhashed(&d->d_hash_link); }
[[nodiscard]] inline bool IS_ROOT(const dentry* d) { return d == d->d_parent_entry; }
[[nodiscard]] inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }
[[nodiscard]] inline bool d_mountpoint(const dentry* d) { return READ_ONCE(d->d_state_flags) & DN_MOUNTED; }
[[nodiscard]] inline bool d_in_lookup(const dentry* d) { return d->d_state_flags & DN_IN_LOOKUP; }
[[nodiscard]] inline inode* d_inode(const dentry* d) { return d->d_node; }
[[nodiscard]] inline inode* d_inode_rcu(const dentry* d) { return READ_ONCE(d->d_node); }
[[nodiscard]] inline int d_count(const dentry* d) { return d->d_ref.count; }

// ---- Allocation (dcache.cpp) ----
[[nodiscard]] dentry* dentry_alloc_raw(vfs_superblock* sb, const hashed_name* name);
[[nodiscard]] dentry* d_alloc(dentry* parent, const hashed_name* name);
[[nodiscard]] dentry* d_alloc_anon(vfs_superblock* sb);
[[nodiscard]] dentry* d_alloc_name(dentry* parent, const char* name);
[[nodiscard]] dentry* dentry_alloc_pseudo(vfs_superblock* sb, const hashed_name* name);
[[nodiscard]] dentry* dentry_alloc_cursor(dentry* parent);
void d_set_d_op(dentry* d, const dentry_operations* ops);

// ---- Lookup ----
[[nodiscard]] dentry* dentry_lookup_lockfree(const dentry* parent, const hashed_name* name, unsigned int* seq);
[[nodiscard]] dentry* d_lookup(const dentry* parent, const hashed_name* name);
[[nodiscard]] dentry* d_hash_and_lookup(dentry* dir, hashed_name* name);
[[nodiscard]] bool d_same_name(const dentry* d, const dentry* parent, const hashed_name* name);
[[nodiscard]] dentry* d_alloc_parallel(dentry* parent, const hashed_name* name, waitqueue_head* wq);
void __d_lookup_unhash_wake(dentry* d);
void dentry_lookup_done(dentry* d);

// ---- Hashing and removal ----
void d_rehash(dentry* d);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_delete(dentry* d);
void d_mark_dontcache(inode* i);

// ---- Aliases and names ----
[[nodiscard]] dentry* d_find_alias(inode* i);
[[nodiscard]] dentry* d_find_any_alias(inode* i);
[[nodiscard]] u64 d_parent_ino(dentry* d);
void take_dentry_name_snapshot(dentry_name_snapshot* s, dentry* d);
void release_dentry_name_snapshot(dentry_name_snapshot* s);

// ---- Lifetime, LRU and reclaim (dcache_lru.cpp) ----
dentry* dentry_get(dentry* d);
void dput(dentry* d);
[[nodiscard]] dentry* dget_parent(dentry* d);
void dput_into_list(dentry* d, list_links* dispose);
void dispose_dentry_list(list_links* dispose);
struct shrink_request;
unsigned long dentry_prune_sb(vfs_superblock* sb, unsigned long nr_to_scan);
void shrink_dcache_sb(vfs_superblock* sb);
void shrink_dcache_parent(dentry* parent);
void d_prune_aliases(inode* i);
void d_invalidate(dentry* d);
void dentry_tree_kill(dentry* root);
void dcache_umount_teardown(vfs_superblock* sb);
[[nodiscard]] int dentry_set_mounted(dentry* d);
[[nodiscard]] int path_has_submounts(const path* p);

// Tree-walk callback results.
enum d_walk_ret { D_WALK_CONTINUE = 0, D_WALK_QUIT = 1, D_WALK_NORETRY = 2, D_WALK_SKIP = 3 };
void dentry_tree_walk(dentry* root, void* data, d_walk_ret (*enter)(void* data, dentry* d));

// ---- Binding and moving (dcache_bind.cpp) ----
void d_instantiate(dentry* d, inode* i);
void d_instantiate_new(dentry* d, inode* i);
// An unnamed temporary file: the file's unhashed dentry (inline name, no
// inode yet) is renamed "#<inode number>" and bound to i, whose link count
// drops by one.
void d_mark_tmpfile(file* f, inode* i);
void d_tmpfile(file* f, inode* i);
void d_add(dentry* d, inode* i);
[[nodiscard]] dentry* d_splice_alias(inode* i, dentry* d);
[[nodiscard]] dentry* d_obtain_alias(inode* i);
[[nodiscard]] dentry* d_obtain_root(inode* i);
[[nodiscard]] dentry* d_make_root(inode* i);
void d_move(dentry* d, dentry* target);
void dentry_exchange(dentry* a, dentry* b);
[[nodiscard]] bool is_subdir(const dentry* new_dentry, const dentry* old_dentry);
[[nodiscard]] dentry* dentry_ancestor_child(dentry* ancestor, dentry* d);

// Directory add bracket over a directory inode's sequence (d_alloc_parallel).
[[nodiscard]] u32 dir_add_begin(inode* dir);
void dir_add_end(inode* dir, u32 start);

// Start-up: the hash tables and the "dentry" cache.
void dcache_init_early();
void dcache_init();

// Statistics for /proc/sys/fs/dentry-state.
struct dentry_state_record {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};
void dentry_state_refresh(dentry_state_record* out);

} // namespace tarvo
