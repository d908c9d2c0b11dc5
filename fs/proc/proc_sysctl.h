// The sysctl registry's records, shared by the registry and the /proc/sys
// files made from it.
//
// One spinlock (sysctl_lock) guards every directory tree, every header's
// counters and markers and the inode lists; it is dropped around
// allocations and around waits for callers inside a table.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/entry_of.h>
#include <tarvo/hlist.h>
#include <tarvo/list.h>
#include <tarvo/rbtree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>
#include <tarvo/sysctl.h>

namespace tarvo {

struct inode;
struct sysctl_dir;

struct sysctl_node {
	rb_tree_node rb;
	sysctl_header* header;
};

// header.type: a directory nothing can be added to.
constexpr u8 SYSCTL_PERMANENTLY_EMPTY = 1;

struct sysctl_header {
	const sysctl_table_entry* entries;
	u32 count;
	int users;	   // callers inside the table
	int references;	   // the registration itself and inodes
	int registrations; // tables and children holding it registered
	bool unregistering;
	completion* unregister_waiter; // set when unregistration waits for users
	sysctl_dir* parent;
	sysctl_node* nodes;
	hlist_head inodes; // proc_inode::sibling of the inodes made from it
	u8 type;
	rcu_callback free_rcu;
};

// A directory: its header (with one directory entry) and its children by name.
struct sysctl_dir {
	sysctl_header header;
	rb_tree_root children;
};

extern spinlock_t sysctl_lock;
extern sysctl_dir sysctl_root_dir;

[[nodiscard]] inline const sysctl_table_entry* sysctl_node_entry(const sysctl_node* n)
{
	return &n->header->entries[n - n->header->nodes];
}

// The directory a directory header stands for.
[[nodiscard]] inline sysctl_dir* sysctl_dir_of(sysctl_header* h) { return entry_of(h, sysctl_dir, header); }

// 0 or -ENOENT when the table is being unregistered.
[[nodiscard]] int sysctl_header_enter(sysctl_header* h);
void sysctl_header_leave(sysctl_header* h);
// A reference for an inode (sysctl_lock held).
void sysctl_header_get(sysctl_header* h);
void sysctl_header_put(sysctl_header* h);

// The live node named so in dir (sysctl_lock held), or null.
[[nodiscard]] sysctl_node* sysctl_find_node(sysctl_dir* dir, const char* name, size_t len);
// The n-th live node in name order (sysctl_lock held), or null.
[[nodiscard]] sysctl_node* sysctl_node_at(sysctl_dir* dir, s64 n);

// The files side: an evicted inode's hold on its header.
void proc_sys_evict_inode(inode* i);
// The files side: invalidates the dentries of a header's inodes.
void proc_sys_invalidate_inodes(sysctl_header* h);

} // namespace tarvo
