// Kernfs: the in-memory tree of named nodes behind /sys. A hierarchy is a
// tree of directories, attribute files and symbolic links that its owner
// builds and tears down.
//
// Lock order, per hierarchy: kernfs_rwsem (the shape of the tree: children,
// parents, activity) before kernfs_iattr_rwsem (attributes, child_dirs,
// change_seq). kernfs_name_lock (every node's parent and name) is innermost;
// kernfs_id_lock and the path buffer's lock are leaves. Draining releases
// kernfs_rwsem while it waits.
#pragma once

#include <tarvo/err.h>
#include <tarvo/idr.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/rbtree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/time64.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct file;
struct kernfs_hierarchy;
struct kernfs_open_instance;
struct kernfs_open_set;
struct poll_table_struct;
struct seq_file;
struct vm_area_struct;

// What an owner supplies for one kind of attribute file. A show routine
// makes the file a sequential file; otherwise read serves it.
struct kernfs_file_ops {
	int (*open)(kernfs_open_instance* of);
	void (*release)(kernfs_open_instance* of);
	int (*show)(seq_file* sf, void* token);
	void* (*iter_start)(seq_file* sf, s64* pos);
	void* (*iter_next)(seq_file* sf, void* token, s64* pos);
	void (*iter_stop)(seq_file* sf, void* token);
	ssize_t (*read)(kernfs_open_instance* of, char* buf, size_t bytes, s64 off);
	size_t max_write; // 0: writes are cut to 4096 bytes; else larger ones fail
	bool preallocate;
	ssize_t (*write)(kernfs_open_instance* of, char* buf, size_t bytes, s64 off);
	unsigned int (*poll)(kernfs_open_instance* of, poll_table_struct* pt);
	int (*mmap)(kernfs_open_instance* of, vm_area_struct* area);
	s64 (*llseek)(kernfs_open_instance* of, s64 offset, int whence);
};

// Active count while a node is deactivated: the most negative 32-bit value
// plus one, so that a deactivated node with no operations in flight sits
// exactly at the bias.
constexpr int KERNFS_INACTIVE_OFFSET = -2147483647;

enum kernfs_kind : u16 {
	KERNFS_DIR = 0x1,
	KERNFS_FILE = 0x2,
	KERNFS_LINK = 0x4,
	KERNFS_KIND_MASK = 0xf,
};

enum kernfs_node_flag : u16 {
	KERNFS_WAS_ACTIVATED = 0x0010,
	KERNFS_NAMESPACED = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_HIDDEN = 0x0200,
	KERNFS_SELF_REMOVE_CLAIMED = 0x0400,
	KERNFS_SELF_REMOVE_DONE = 0x0800,
	KERNFS_SEALED = 0x1000,
	KERNFS_HAS_RELEASE = 0x2000,
	KERNFS_REMOVING = 0x4000,
};

// Hierarchy flags.
constexpr u32 KERNFS_HIER_CREATE_DEACTIVATED = 0x1;
constexpr u32 KERNFS_HIER_EXTRA_OPEN_PERM_CHECK = 0x2;
constexpr u32 KERNFS_HIER_SUPPORT_EXPORTOP = 0x4;
constexpr u32 KERNFS_HIER_SUPPORT_USER_XATTR = 0x8;

// Owner, group and times of a node that differ from the defaults.
struct kernfs_iattrs {
	u32 uid, gid;
	timespec64 atime, mtime, ctime;
};

struct kernfs_node {
	int count;  // atomic; freed at zero
	int active; // atomic; operations in flight, biased while deactivated
	kernfs_node* parent; // under kernfs_name_lock or the tree lock
	const char* name;    // under kernfs_name_lock or the tree lock
	rb_tree_node sibling;
	const void* ns;
	u32 hash;
	u16 flags;
	u16 mode;
	union {
		struct {
			unsigned long child_dirs; // under kernfs_iattr_rwsem
			rb_tree_root children;
			kernfs_hierarchy* hierarchy;
			unsigned long change_seq; // under kernfs_iattr_rwsem
		} dir;
		struct {
			kernfs_node* target; // holds a reference
		} link;
		struct {
			const kernfs_file_ops* ops;
			kernfs_open_set* open_set; // RCU
			s64 size;
			kernfs_node* notify_link;
		} file;
	};
	u64 id; // generation << 32 | low id; also the inode number
	void* priv;
	kernfs_iattrs* attrs;
	rcu_head rcu;
};

struct kernfs_dir_hooks {
	int (*report_options)(void* seq, kernfs_hierarchy* h);
	int (*mkdir)(kernfs_node* parent, const char* name, u16 mode);
	int (*rmdir)(kernfs_node* node);
	int (*rename)(kernfs_node* node, kernfs_node* new_parent, const char* new_name);
	int (*report_path)(void* seq, kernfs_node* node, kernfs_hierarchy* h);
};

struct kernfs_hierarchy {
	kernfs_node* top;
	u32 flags;
	idr ids;	 // under kernfs_id_lock
	u32 last_low_id; // under kernfs_id_lock
	u32 generation;	 // under kernfs_id_lock
	const kernfs_dir_hooks* hooks;
	list_links supers; // under kernfs_supers_rwsem
	waitqueue_head deactivate_waitq;
	rw_semaphore kernfs_rwsem;
	rw_semaphore kernfs_iattr_rwsem;
	rw_semaphore kernfs_supers_rwsem;
	rcu_head rcu;
};

[[nodiscard]] inline kernfs_kind kernfs_kind_of(const kernfs_node* kn)
{
	return static_cast<kernfs_kind>(kn->flags & KERNFS_KIND_MASK);
}
[[nodiscard]] inline bool kernfs_is_dir(const kernfs_node* kn) { return kernfs_kind_of(kn) == KERNFS_DIR; }
[[nodiscard]] kernfs_hierarchy* kernfs_hierarchy_of(const kernfs_node* kn);

// One open of an attribute file.
struct kernfs_open_instance {
	kernfs_node* node;
	struct file* file;
	seq_file* seq;
	void* priv;
	mutex lock;		// serialises the owner's routines for this open
	mutex prealloc_lock;	// guards spare_buf
	u32 seen_event;
	list_links link;	// in the open set, under the node's open-file mutex
	char* spare_buf;
	size_t max_write;
	bool mapped;
	bool released;
	const void* owner_vm_ops;
};

// --- Creation and lifetime -------------------------------------------------------

[[nodiscard]] kernfs_hierarchy* kernfs_new_hierarchy(const kernfs_dir_hooks* hooks, u32 flags, void* priv);
void kernfs_drop_hierarchy(kernfs_hierarchy* h);
[[nodiscard]] inline kernfs_node* kernfs_hierarchy_top(kernfs_hierarchy* h) { return h->top; }
[[nodiscard]] kernfs_node* kernfs_make_dir(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid,
					   void* priv, const void* ns);
[[nodiscard]] kernfs_node* kernfs_make_sealed_dir(kernfs_node* parent, const char* name);
[[nodiscard]] kernfs_node* kernfs_make_file(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid,
					    s64 size, const kernfs_file_ops* ops, void* priv, const void* ns);
[[nodiscard]] kernfs_node* kernfs_make_link(kernfs_node* parent, const char* name, kernfs_node* target);
// The relative text of a link in base's directory to target, into a buffer
// of 4096 bytes: 0, -EINVAL or -ENAMETOOLONG.
[[nodiscard]] int kernfs_link_target_text(kernfs_node* base, kernfs_node* target, char* buf);
// A child not yet linked, holding a reference to its parent; null when out
// of memory. kernfs_publish_node links it (and activates it).
[[nodiscard]] kernfs_node* kernfs_alloc_child(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid,
					      u16 kind);
[[nodiscard]] int kernfs_publish_node(kernfs_node* kn);
void kernfs_mark_namespaced(kernfs_node* kn);
void kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);

// --- Activation and removal ---------------------------------------------------------

void kernfs_open_subtree(kernfs_node* kn);
void kernfs_set_visible(kernfs_node* kn, bool show);
void kernfs_delete(kernfs_node* kn);
[[nodiscard]] int kernfs_delete_child(kernfs_node* parent, const char* name, const void* ns);
bool kernfs_delete_self(kernfs_node* kn);
[[nodiscard]] kernfs_node* kernfs_active_enter(kernfs_node* kn);
void kernfs_active_exit(kernfs_node* kn);
void kernfs_suspend_guard(kernfs_node* kn);
void kernfs_resume_guard(kernfs_node* kn);
[[nodiscard]] int kernfs_move_node(kernfs_node* kn, kernfs_node* new_parent, const char* new_name,
				   const void* new_ns);

// --- Lookup and names -----------------------------------------------------------------

[[nodiscard]] u32 kernfs_child_hash(const char* name, const void* ns);
// Tree lock held.
[[nodiscard]] kernfs_node* kernfs_lookup_child(kernfs_node* parent, const char* name, const void* ns);
[[nodiscard]] kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns);
[[nodiscard]] kernfs_node* kernfs_walk_path(kernfs_node* parent, const char* path, const void* ns);
[[nodiscard]] kernfs_node* kernfs_node_by_id(kernfs_hierarchy* h, u64 id);
int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t len);
int kernfs_copy_name(kernfs_node* kn, char* buf, size_t len);
[[nodiscard]] kernfs_node* kernfs_parent_get(kernfs_node* kn);
void kernfs_log_name(kernfs_node* kn);
void kernfs_log_path(kernfs_node* kn);
[[nodiscard]] kernfs_node* find_next_ancestor(kernfs_node* child, kernfs_node* parent);

// Post-order walk of a subtree (tree lock held): the first leaf, then the
// next node after pos, ending with root itself and then null.
[[nodiscard]] kernfs_node* kernfs_first_leaf(kernfs_node* kn);
[[nodiscard]] kernfs_node* kernfs_next_postorder(kernfs_node* pos, kernfs_node* root);

void kernfs_start_up();

} // namespace tarvo
