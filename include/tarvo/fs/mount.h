// Mounts: a mount attaches the tree of one file-system instance, starting
// at one of its dentries, at a dentry of another mount. Other code sees the
// public part (mount_view, what a path points to); the whole mount_entry is
// found from it by real_mount().
//
// Lifetime: counted by mntget/mntput. A mount holds one active reference on
// its super block and one on its root dentry; the final mntput releases
// them (inline for internal mounts, else deferred to task work or a work
// item) after the mount was unhashed and an RCU grace period passed, so
// lock-free walkers that sampled mount_seqlock never touch freed memory.
//
// Locks (outermost first): a mountpoint's directory inode lock, then
// mount_tree_sem, then mount_seqlock, then dentry locks.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/container_of.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/hlist.h>
#include <tarvo/list.h>
#include <tarvo/llist.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct vfs_superblock;
struct mount_idmap;
struct mount_ns;
struct fs_context;
struct file_system_type;

// mv_flags.
constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_NOSYMFOLLOW = 0x80;
constexpr int MNT_SHRINKABLE = 0x100;
constexpr int MNT_WRITE_HOLD = 0x200;
constexpr int MNT_SHARED = 0x1000;
constexpr int MNT_UNBINDABLE = 0x2000;
constexpr int MNT_INTERNAL = 0x4000;
constexpr int MNT_LOCK_ATIME = 0x40000;
constexpr int MNT_LOCK_NOEXEC = 0x80000;
constexpr int MNT_LOCK_NOSUID = 0x100000;
constexpr int MNT_LOCK_NODEV = 0x200000;
constexpr int MNT_LOCK_READONLY = 0x400000;
constexpr int MNT_LOCKED = 0x800000;
constexpr int MNT_DOOMED = 0x1000000;
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
constexpr int MNT_MARKED = 0x4000000;
constexpr int MNT_UMOUNT = 0x8000000;
constexpr int MNT_USER_SETTABLE_MASK = 0xff;
// The propagation type codes (the legacy mount-call flag values).
constexpr int MS_UNBINDABLE = 0x20000;
constexpr int MS_PRIVATE = 0x40000;
constexpr int MS_SLAVE = 0x80000;
constexpr int MS_SHARED = 0x100000;
constexpr int MS_PROPAGATION_TYPES = MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;
constexpr int MNT_ATIME_MASK = 0x38;

struct mount_view {
	dentry* mv_root;
	vfs_superblock* mv_sb;
	int mv_flags; // read without locks, changed under mount_seqlock
	mount_idmap* mv_idmap;
};

// A mount and a dentry; an owned path holds a reference on each.
struct path {
	mount_view* p_mount;
	dentry* p_dentry;
};

struct mount_site {
	hlist_node ms_hash_link;
	dentry* ms_dentry; // counted
	hlist_head ms_mounts;
	int ms_users;
};

// One per CPU per mount: the reference count and the writer count are the
// sums over all possible CPUs (meaningful under mount_seqlock).
struct mount_counts {
	int mc_refs;
	int mc_writers;
};

struct mount_entry {
	hlist_node me_hash_link;
	mount_entry* me_parent; // itself when there is no parent
	dentry* me_mountpoint;	// mv_root when there is no parent
	mount_view me_view;
	union {
		list_links me_tree_link;     // member list of the namespace
		rcu_head me_rcu;	     // deferred free
		llist_link me_release_link;  // delayed-release list
	};
	struct mount_counts* me_counts; // per-CPU references and writers
	list_links me_children;
	list_links me_child_link;
	list_links me_sb_link; // under mount_seqlock
	const char* me_devname;
	list_links me_list_link;
	list_links me_expiry_link;
	list_links me_peers;
	list_links me_slaves;
	list_links me_slave_link;
	mount_entry* me_master;
	mount_ns* me_ns; // null: in no namespace; MNT_NS_INTERNAL: long-term kernel mount
	mount_site* me_site;
	hlist_node me_site_link;
	list_links me_umounting_link;
	void* me_notify_marks;
	u32 me_notify_mask;
	int me_id;
	u64 me_unique_id;
	int me_group_id;
	int me_expiry_mark;
	hlist_head me_pins;
	hlist_head me_stuck;
};

[[nodiscard]] inline mount_entry* real_mount(const mount_view* v)
{
	return container_of(const_cast<mount_view*>(v), mount_entry, me_view);
}
[[nodiscard]] inline bool mount_has_parent(const mount_entry* m) { return m != m->me_parent; }

// The marker of long-term kernel mounts in me_ns.
#define MNT_NS_INTERNAL (reinterpret_cast<::tarvo::mount_ns*>(1))

// The mount namespace record (membership part).
struct mount_ns {
	atomic_t mns_count_refs; // active references
	mount_entry* mns_root;
	list_links mns_mounts; // member mounts, in unique-id order
	u64 mns_id;
	waitqueue_head mns_poll;
	u64 mns_event;
	u32 mns_count;
	u32 mns_pending;
	atomic_t mns_passive;
};

// mount_seqlock: the sequence counter and its spin lock.
struct mount_seqlock_t {
	seqcount_t seq;
	spinlock_t lock;
};
extern mount_seqlock_t mount_seqlock;
extern rw_semaphore mount_tree_sem;
extern u64 mount_event;
extern mount_ns* init_mount_ns;

inline void mount_hash_lock()
{
	spin_lock(&mount_seqlock.lock);
	write_seqcount_begin(&mount_seqlock.seq);
}
inline void mount_hash_unlock()
{
	write_seqcount_end(&mount_seqlock.seq);
	spin_unlock(&mount_seqlock.lock);
}

// ---- Paths ----
void path_get(const path* p);
void path_put(const path* p);
[[nodiscard]] inline bool path_equal(const path* a, const path* b)
{
	return a->p_mount == b->p_mount && a->p_dentry == b->p_dentry;
}

// ---- References (mount.cpp) ----
mount_view* mntget(mount_view* v);
void mntput(mount_view* v);
[[nodiscard]] int mount_count(const mount_entry* m);
[[nodiscard]] int mount_writers(const mount_entry* m);
// Adds n (negative: drops) to the calling CPU's reference count.
void mount_add_count(mount_entry* m, int n);
[[nodiscard]] mount_entry* mount_lookup_child(const mount_view* v, const dentry* d);
[[nodiscard]] mount_view* mount_lookup_child_counted(const path* p);
[[nodiscard]] int mount_legitimize(mount_view* v, unsigned int seq);
[[nodiscard]] bool path_is_mountpoint(const path* p);
[[nodiscard]] bool path_is_under(const path* p1, const path* p2);
[[nodiscard]] bool mount_is_mounted(const mount_view* v);

// ---- Write access ----
[[nodiscard]] bool __mnt_is_readonly(const mount_view* v);
[[nodiscard]] int mnt_get_write_access(mount_view* v);
void mnt_put_write_access(mount_view* v);
[[nodiscard]] int mnt_want_write(mount_view* v);
void mnt_drop_write(mount_view* v);
struct file;
[[nodiscard]] int mnt_want_write_file(file* f);
void mnt_drop_write_file(file* f);
[[nodiscard]] int mount_make_readonly(mount_entry* m);
[[nodiscard]] int sb_prepare_readonly_remount(vfs_superblock* sb);

// ---- Creating single mounts ----
[[nodiscard]] mount_view* fc_mount(fs_context* fc);
[[nodiscard]] mount_view* vfs_kern_mount(file_system_type* type, int flags, const char* name, void* data);
[[nodiscard]] mount_view* kern_mount(file_system_type* type);
void kern_unmount(mount_view* v);
// Releases n long-term mounts (null entries skipped) after one grace period.
void kern_unmount_array(mount_view** views, unsigned int n);
// A mount for a file system's own automount point below mountpoint.
[[nodiscard]] mount_view* vfs_submount(const dentry* mountpoint, file_system_type* type, const char* name, void* data);
// Locks the flags of every mount of m's tree against changes (mount_seqlock
// held): what a less privileged namespace's copy may not undo.
void mount_lock_tree_flags(mount_entry* m);
// A private copy of p's mount at p's dentry, flagged internal.
[[nodiscard]] mount_view* mount_clone_internal(const path* p);
// A long-term private copy of p's mount at p's dentry for a file system
// stacked on it: EINVAL for unbindable mounts, mounts of other namespaces
// and mounts with locked children there; EPERM without CAP_SYS_ADMIN.
[[nodiscard]] mount_view* clone_private_mount(const path* p);
// Runs the final releases of mounts whose last reference went meanwhile.
void flush_delayed_mntput();
[[nodiscard]] mount_entry* mount_clone(mount_entry* old, dentry* root, int flag);
// A detached mount of the context's root (the context holds its tree).
[[nodiscard]] mount_view* vfs_create_mount(fs_context* fc);
// Drops a reference and leaves the expiry mark as it is.
void mntput_keep_expiry(mount_view* v);

// ---- Sites ----
[[nodiscard]] mount_site* mount_site_get(dentry* d);
void mount_site_put(mount_site* s);

// ---- Tree changes (mount_tree.cpp) ----
// Pre-order successor of m within the tree rooted at root, or null.
[[nodiscard]] mount_entry* mount_next_in_tree(mount_entry* m, mount_entry* root);
void mount_tree_lock();
void mount_tree_unlock();
[[nodiscard]] mount_site* mount_lock_site(path* p, bool beneath);
void mount_unlock_site(mount_site* s);
void mount_attach(mount_entry* m, mount_entry* parent, mount_site* s, bool beneath);
[[nodiscard]] int mount_graft(mount_entry* m, mount_entry* parent, mount_site* s);
[[nodiscard]] int mount_add(mount_entry* new_mount, mount_site* s, const path* p, int mnt_flags);
constexpr int UMOUNT_SYNC = 0x1;
constexpr int UMOUNT_PROPAGATE = 0x2;
constexpr int UMOUNT_CONNECTED = 0x4;
void mount_umount_tree(mount_entry* m, int modes);
// Unmounts idle automounted mounts below m (tree and hash locks held).
void mount_shrink_submounts(mount_entry* m);
// Unmounts m (flag 0x2: lazily, else only when idle) under the tree locks;
// a mount without parent or a locked one gives -EINVAL.
[[nodiscard]] int mount_do_umount(mount_entry* m, int flags);
void detach_mounts_of_dentry(dentry* d);
// Copy flags of mount_clone and mount_copy_tree.
constexpr int CL_EXPIRE = 0x1;
constexpr int CL_SLAVE = 0x2;
constexpr int CL_COPY_UNBINDABLE = 0x4;
constexpr int CL_MAKE_SHARED = 0x8;
constexpr int CL_PRIVATE = 0x10;
constexpr int CL_SHARED_TO_SLAVE = 0x20;
constexpr int CL_COPY_MNT_NS_FILE = 0x40;
// A copy of the tree of `root` starting at its dentry d (mount_tree_sem held).
[[nodiscard]] mount_entry* mount_copy_tree(mount_entry* root, dentry* d, int flags);
// The copy a bind mount attaches: the mount alone or (recurse) its tree.
[[nodiscard]] mount_entry* mount_bind_copy(const path* p, bool recurse);
// Moves the mount whose root is `from` onto `to`, or (beneath) under the
// top mount there; caller_root is the caller's root mount, which nothing
// goes beneath.
[[nodiscard]] int mount_move(const path* from, path* to, bool beneath, const mount_view* caller_root);
// The most mounts one namespace may hold.
extern int mount_max;
[[nodiscard]] bool mount_has_locked_children(mount_entry* m, dentry* d);
// The mount moves of pivot_root (site locked): new_mnt leaves its parent and
// takes root's place, root goes onto old at site.
void mount_swap_root(mount_entry* new_mnt, mount_entry* root, mount_entry* old, mount_site* site);
// Attaches the mount an automount point handed back (two references)
// on p as a shrinkable mount; null gives 0, errors are returned.
[[nodiscard]] int mount_finish_automount(mount_view* v, const path* p);
// Puts the mount on a file system's expiry list.
void mnt_set_expiry(mount_view* v, list_links* list);
// One expiry pass: unmounts the mounts of the list that were neither used
// since the last pass nor are busy; the others are marked.
void mark_mounts_for_expiry(list_links* list);
// A private copy of the tree at p (in the caller's namespace), to walk with
// mount_iterate and drop with mount_drop_collected.
[[nodiscard]] mount_view* mount_collect(const path* p);
void mount_drop_collected(mount_view* v);
// The first non-zero result of fn over the mounts of the tree at root.
[[nodiscard]] int mount_iterate(int (*fn)(mount_view*, void*), void* arg, mount_view* root);
// The group id of the closest master peer group with a member in the
// mount's namespace reachable from root; 0 when none (mount_tree_sem held).
[[nodiscard]] int prop_dominating_group(mount_entry* m, const path* root);
[[nodiscard]] bool may_umount_tree(mount_view* v);
[[nodiscard]] bool may_umount(mount_view* v);
[[nodiscard]] bool dentry_is_local_mountpoint(dentry* d);
[[nodiscard]] bool path_has_mount_on_top(const path* p);

// ---- The mount calls (mount_calls.cpp) ----
// The mount call on a looked-up directory; data is the option page or null.
[[nodiscard]] int mount_path_legacy(const char* dev, path* p, const char* type, unsigned long flags, void* data);
// Unmounts the mount whose root p is; consumes p's references.
[[nodiscard]] int umount_path(path* p, int flags);

// ---- The descriptor-based calls (mount_api.cpp) ----
// Mount attribute flags (read-only, nosuid, nodev, noexec, nodiratime,
// nosymfollow) as mount flags; the atime field is left to the caller.
[[nodiscard]] int mount_attr_to_flags(u64 attr);
// The final release of a file on a detached tree unmounts that tree unless
// it was attached meanwhile.
void mount_dissolve_detached(mount_view* v);

// ---- Namespaces (membership) ----
[[nodiscard]] mount_ns* mount_ns_alloc(bool anonymous);
void mount_ns_get(mount_ns* ns);
void mount_ns_put(mount_ns* ns);
void mount_ns_add(mount_ns* ns, mount_entry* m);
void mount_ns_remove(mount_entry* m, list_links* list);
void mount_ns_touch(mount_ns* ns);
[[nodiscard]] bool mount_in_caller_ns(const mount_entry* m);
[[nodiscard]] bool mount_is_ours(const mount_view* v);
[[nodiscard]] bool mount_may_suid(const mount_view* v);
// The root of the initial mount namespace (counted): what pid 1 starts in.
void init_ns_root(path* root);

// Start-up: the mount hashes, "mnt_cache", the initial namespace and its
// root file system.
void mnt_init();

} // namespace tarvo
