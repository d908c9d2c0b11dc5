// Records and calls shared by the parts of the proc file system.
//
// An entry's lifetime: created unlinked with one reference, visible once
// registered, and unlinked again by removal, which then drains it (new
// operations refused, running ones awaited, open files released) and drops
// the creation reference. Inodes made from the entry hold a reference for
// their whole life, so the record outlives its removal while they exist.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/completion.h>
#include <tarvo/fs.h>
#include <tarvo/list.h>
#include <tarvo/proc_fs.h>
#include <tarvo/rbtree.h>
#include <tarvo/refcount.h>
#include <tarvo/rwlock.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct pid;
struct pid_namespace;
struct task_struct;
struct mm_struct;
struct dir_iter_ctx;

// entry_flags bits.
constexpr u8 PDE_PERMANENT = 0x01;
constexpr u8 PDE_HAS_READ_ITER = 0x02;
constexpr u8 PDE_HAS_LLSEEK = 0x08;

constexpr unsigned int PROC_NAME_MAX = 255;
constexpr unsigned int PROC_INLINE_NAME = 16;

// use_count is made negative by this bias when removal begins.
constexpr int PDE_REMOVAL_BIAS = int(0x80000000u);

// An open file of an entry whose operations have a release routine.
struct pde_opener {
	list_links link;
	file* f;
	bool closing;
	completion* closed;
};

struct proc_dir_entry {
	atomic_t use_count; // callers inside; negative once removal began
	refcount_t ref_count;
	list_links openers;	  // pde_opener records; under unload_lock
	spinlock_t unload_lock;	  // guards openers and the closing hand-over
	completion* unload_done;  // set by removal, completed by the last user
	const inode_operations* inode_ops;
	union {
		const proc_entry_ops* entry_ops; // files
		const file_operations* dir_ops;	 // directories
	};
	const dentry_operations* dentry_ops;
	union {
		const seq_operations* seq_ops;
		proc_show_t show;
	};
	proc_write_t write_handler;
	void* data; // for a symbolic link, the owned copy of the target
	unsigned int seq_private_size;
	unsigned int inode_number;
	unsigned int link_count;
	u32 owner_uid, owner_gid;
	s64 size;
	proc_dir_entry* parent;	  // the root points to itself
	rb_tree_root children;	  // under proc_tree_lock
	rb_tree_node sibling_node;
	char* name;
	umode_t mode;
	u8 entry_flags;
	u8 name_length;
	char inline_name[PROC_INLINE_NAME];
};

// What each proc inode carries besides the VFS inode.
struct proc_inode {
	pid* task_pid;	     // per-process inodes
	unsigned int fd;     // fd and fdinfo inodes
	union {
		int (*link_target)(dentry* d, path* out);
		int (*task_show)(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
	} op;
	proc_dir_entry* entry;
	void* sysctl_header;
	void* sysctl_entry;
	hlist_node sibling;  // on the pid's inode list, under the pid's lock
	const void* ns_ops;
	inode vfs_inode;
};

[[nodiscard]] inline proc_inode* PROC_I(const inode* i)
{
	return const_cast<proc_inode*>(entry_of(i, proc_inode, vfs_inode));
}
[[nodiscard]] inline proc_dir_entry* PDE(const inode* i) { return PROC_I(i)->entry; }

// One per mounted super block.
constexpr int PROC_SUBSET_ALL = 0;
constexpr int PROC_SUBSET_PID = 1;

constexpr int HIDEPID_OFF = 0;
constexpr int HIDEPID_NO_ACCESS = 1;
constexpr int HIDEPID_INVISIBLE = 2;
constexpr int HIDEPID_NOT_PTRACEABLE = 4;

struct proc_mount_info {
	pid_namespace* pid_ns;
	dentry* self;
	dentry* thread_self;
	u32 gid;
	int hidepid;
	int subset_mode;
	rcu_head free_rcu;
};

[[nodiscard]] inline proc_mount_info* proc_sb_info(const vfs_superblock* sb)
{
	return static_cast<proc_mount_info*>(sb->fs_private);
}

extern proc_dir_entry proc_root_entry;
extern rwlock_t proc_tree_lock;

// ---- The entry tree (generic.cpp) ----
void proc_entry_tree_start();
[[nodiscard]] inline bool pde_is_permanent(const proc_dir_entry* e) { return e->entry_flags & PDE_PERMANENT; }
proc_dir_entry* proc_entry_get(proc_dir_entry* e);
void proc_entry_put(proc_dir_entry* e);
// proc_tree_lock held.
[[nodiscard]] proc_dir_entry* proc_entry_find_child(proc_dir_entry* dir, const char* name, unsigned int len);
// The first child at or after index n in tree order (proc_tree_lock held).
[[nodiscard]] proc_dir_entry* proc_entry_child_at(proc_dir_entry* dir, s64 n);
[[nodiscard]] proc_dir_entry* proc_entry_next_sibling(proc_dir_entry* e);
[[nodiscard]] bool proc_entry_has_children(const proc_dir_entry* e);

void proc_entry_make_permanent(proc_dir_entry* e);

// ---- Inodes and entry directories (inode.cpp) ----
void proc_inode_cache_start();
[[nodiscard]] inode* proc_inode_alloc(vfs_superblock* sb);
void proc_inode_free(inode* i);
void proc_inode_evict(inode* i);
// Takes over a reference on e, also on failure (null).
[[nodiscard]] inode* proc_entry_get_inode(vfs_superblock* sb, proc_dir_entry* e);
[[nodiscard]] dentry* proc_entry_lookup(inode* dir, dentry* d, proc_dir_entry* parent);
// 1 when the listing is complete, 0 when the emit refused.
int proc_entry_readdir(file* f, dir_iter_ctx* ctx, proc_dir_entry* dir);

// ---- Counted calls and removal (entry_use.cpp) ----
[[nodiscard]] bool proc_entry_use(proc_dir_entry* e);
void proc_entry_unuse(proc_dir_entry* e);
void proc_entry_drain(proc_dir_entry* e);
// Closes one opener; entered with e->unload_lock held, returns without it.
void proc_opener_close(proc_dir_entry* e, pde_opener* op);
void proc_openers_start();
[[nodiscard]] pde_opener* proc_opener_alloc();
void proc_opener_free(pde_opener* op);

// ---- Names (names.cpp) ----
// A decimal process number, or ~0u when the name is not one.
[[nodiscard]] unsigned int proc_name_to_int(const char* name, unsigned int len);

// ---- Operation tables (defined with the inode and file code) ----
extern const inode_operations proc_dir_inode_ops;
extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_file_inode_ops;
extern const inode_operations proc_link_inode_ops;
extern const dentry_operations proc_misc_dentry_ops;
extern const dentry_operations proc_always_dentry_ops;
extern const file_operations proc_iter_file_ops;
extern const file_operations proc_plain_file_ops;
ssize_t proc_whole_write(file* f, const char* ubuf, size_t count, s64* pos);
extern const proc_entry_ops proc_seq_entry_ops;
extern const proc_entry_ops proc_single_entry_ops;

} // namespace tarvo
