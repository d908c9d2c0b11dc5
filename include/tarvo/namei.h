// Path names: the name buffers a call copies a path into, the lookup flags
// of a path walk, the walk's entry points and the single-component
// lookups that directory operations use.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct inode;
struct path;
struct mount_idmap;
struct mount_view;
struct hashed_name;
struct walk_state;
struct user_namespace;

// The longest path name, its NUL included.
constexpr unsigned int PATH_NAME_MAX = 4096;
// Symbolic links and automounts one walk (with the walks enclosing it) may
// go through.
constexpr int MAX_WALK_LINKS = 40;

// Lookup flags carried by a walk.
constexpr u32 LK_FOLLOW = 0x1;		 // follow a symbolic link in the last component
constexpr u32 LK_DIRECTORY = 0x2;	 // the result must be a directory
constexpr u32 LK_AUTOMOUNT = 0x4;	 // trigger an automount on the last component
constexpr u32 LK_PARENT = 0x10;		 // set while components remain
constexpr u32 LK_REVAL = 0x20;		 // revalidate every cached entry
constexpr u32 LK_LOCKFREE = 0x40;	 // lock-free mode
constexpr u32 LK_MOUNTPOINT = 0x80;	 // descend into what is mounted on the result
constexpr u32 LK_OPEN = 0x100;		 // intent: open
constexpr u32 LK_CREATE = 0x200;	 // intent: create
constexpr u32 LK_EXCL = 0x400;		 // intent: exclusive create
constexpr u32 LK_RENAME_TARGET = 0x800;	 // intent: rename target
constexpr u32 LK_EMPTY = 0x4000;	 // an empty name names the starting point
constexpr u32 LK_DOWN = 0x8000;		 // cross mounts on the starting point first
constexpr u32 LK_NO_SYMLINKS = 0x10000;	 // any symbolic link: ELOOP
constexpr u32 LK_NO_MAGICLINKS = 0x20000; // a jump through a magic link: ELOOP
constexpr u32 LK_NO_XDEV = 0x40000;	 // never cross a mount
constexpr u32 LK_BENEATH = 0x80000;	 // never leave the starting directory
constexpr u32 LK_IN_ROOT = 0x100000;	 // the starting directory is the root
constexpr u32 LK_CACHED = 0x200000;	 // only from the cache, without I/O
constexpr u32 LK_LINKAT_EMPTY = 0x400000; // empty-name link source (opener's credentials checked)
constexpr u32 LK_SCOPED = LK_BENEATH | LK_IN_ROOT;
constexpr u32 LK_INTENT = LK_OPEN | LK_CREATE | LK_EXCL | LK_RENAME_TARGET;

// Types of the last component a walk met.
constexpr int LAST_NORM = 0;
constexpr int LAST_ROOT = 1;
constexpr int LAST_DOT = 2;
constexpr int LAST_DOTDOT = 3;

// Descriptor and flag values of the *at calls.
constexpr int AT_FDCWD = -100;
constexpr u32 AT_SYMLINK_NOFOLLOW = 0x100;
constexpr u32 AT_REMOVEDIR = 0x200;
constexpr u32 AT_EACCESS = 0x200;
constexpr u32 AT_SYMLINK_FOLLOW = 0x400;
constexpr u32 AT_NO_MOUNT_TRIGGER = 0x800;
constexpr u32 AT_EMPTY_NAME = 0x1000;
constexpr u32 AT_STATX_SYNC_TYPE = 0x6000;

// Access masks of permission checks.
constexpr int MAY_EXEC = 0x1;
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;
constexpr int MAY_APPEND = 0x8;
constexpr int MAY_ACCESS = 0x10;
constexpr int MAY_OPEN = 0x20;
constexpr int MAY_CHDIR = 0x40;
constexpr int MAY_NOT_BLOCK = 0x80; // asked by a lock-free walk: answer ECHILD rather than sleep

// ---- Name buffers ----------------------------------------------------------
//
// A path name copied in for one call, counted so that a caller may keep it
// past the call that made it. Short names live in the same names_cache
// object as this header; a longer one takes a whole object for its bytes
// and a separately allocated header.
struct path_name {
	const char* pn_chars; // the NUL-terminated name
	const char* pn_user;  // the user address it came from, or null
	int pn_refs;	      // atomic
	void* pn_audit;	      // always null here
};

// Bytes of name, NUL included, that fit in the object beside the header.
constexpr unsigned int PATH_NAME_INLINE = PATH_NAME_MAX - sizeof(path_name);

// The cache every name buffer comes from; created once at start-up.
void names_cache_init();

// Copies a user path name: a buffer or an error pointer (ENOENT for an
// empty name unless LK_EMPTY is in flags, ENAMETOOLONG, EFAULT, ENOMEM).
[[nodiscard]] path_name* name_copy_from_user(const char* uname, u32 flags);
[[nodiscard]] path_name* name_from_user(const char* uname);
// LK_EMPTY when at_flags holds AT_EMPTY_NAME.
[[nodiscard]] path_name* name_from_user_at(const char* uname, u32 at_flags);
[[nodiscard]] path_name* getname_kernel(const char* name);
// Drops a reference; error pointers and null are ignored.
void putname(path_name* name);
inline path_name* name_get(path_name* name)
{
	__atomic_add_fetch(&name->pn_refs, 1, __ATOMIC_RELAXED);
	return name;
}

// ---- Permission checks ----------------------------------------------------

// The "protected_*" settings (0 off; the FIFO and regular-file ones take 2
// for group-writable sticky directories too).
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

[[nodiscard]] int inode_permission(mount_idmap* idmap, inode* ino, int mask);
[[nodiscard]] int generic_permission(mount_idmap* idmap, inode* ino, int mask);
// True when removing or renaming ino in the sticky directory dir is refused.
[[nodiscard]] bool __check_sticky(mount_idmap* idmap, inode* dir, inode* ino);
[[nodiscard]] bool check_sticky(mount_idmap* idmap, inode* dir, inode* ino);
[[nodiscard]] bool inode_ids_unmapped(mount_idmap* idmap, const inode* ino);
// Whether the caller's file-system ids map back through idmap.
[[nodiscard]] bool fs_ids_mapped(const user_namespace* ns, mount_idmap* idmap);
[[nodiscard]] bool inode_owner_or_capable(mount_idmap* idmap, const inode* ino);
[[nodiscard]] bool capable_wrt_inode_uidgid(mount_idmap* idmap, const inode* ino, int cap);
[[nodiscard]] int may_link_source(mount_idmap* idmap, const path* source);

// ---- Path walk --------------------------------------------------------------

// What a get_link operation asks to run once the link's body is no longer
// needed.
struct link_release {
	void (*fn)(void* arg);
	void* arg;
};

// Resolves name to a counted path (walk with a preset root when root is
// given). Errors: ENOENT, ENOTDIR, EACCES, ELOOP, EXDEV, EAGAIN, ...
[[nodiscard]] int walk_lookup_name(int dfd, path_name* name, u32 flags, path* result, const path* root);
// Resolves all but the last component: the parent (counted), the last
// component (pointing into name) and its type.
[[nodiscard]] int walk_lookup_parent(int dfd, path_name* name, u32 flags, path* parent, hashed_name* last,
				     int* last_type, const path* root);
[[nodiscard]] int kern_path(const char* kname, u32 flags, path* result);
[[nodiscard]] int vfs_path_lookup(dentry* d, mount_view* m, const char* kname, u32 flags, path* result);
[[nodiscard]] int user_path_at(int dfd, const char* uname, u32 flags, path* result);
[[nodiscard]] int vfs_path_parent_lookup(path_name* name, u32 flags, path* parent, hashed_name* last,
					 const path* root);

// Mount crossing on a counted path.
[[nodiscard]] int follow_up(path* p);
[[nodiscard]] int follow_down_one(path* p);
[[nodiscard]] int follow_down(path* p, u32 flags);
// Moves a counted path to the "pts" entry beside it (the pseudo-terminal
// instance mounted there): 0, or -ENOENT with the path still counted.
[[nodiscard]] int path_pts_sibling(path* p);

// ---- Single components ------------------------------------------------------

// The caller holds base's inode lock (exclusively for the _excl form).
[[nodiscard]] dentry* lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one(mount_idmap* idmap, const char* name, dentry* base, int len);
[[nodiscard]] dentry* try_lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one_qstr_excl(const hashed_name* name, dentry* base, u32 flags);
// The caller holds no lock on base.
[[nodiscard]] dentry* lookup_one_unlocked(mount_idmap* idmap, const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one_positive_unlocked(mount_idmap* idmap, const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_positive_unlocked(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_cached_revalidated(const hashed_name* name, dentry* dir, u32 flags);

// ---- Creating and removing directory entries -------------------------------
//
// The caller holds dir's inode lock exclusively; d is a dentry under it.

using umode_t = u16;
using dev_t = u32;

[[nodiscard]] umode_t mode_strip_sgid(mount_idmap* idmap, const inode* dir, umode_t mode);
// The mode a new entry gets: set-group-id stripped where the rules say,
// the umask applied unless the file system applies none, then masked.
[[nodiscard]] umode_t mode_prepare(mount_idmap* idmap, const inode* dir, umode_t mode, umode_t mask, umode_t type);
[[nodiscard]] int may_create_entry(mount_idmap* idmap, inode* dir, dentry* child);
[[nodiscard]] int may_delete_entry(mount_idmap* idmap, inode* dir, dentry* victim, bool want_dir);
[[nodiscard]] int vfs_create(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool exclusive);
[[nodiscard]] int vfs_mkdir(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode);
[[nodiscard]] int vfs_mknod(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev);
[[nodiscard]] int vfs_symlink(mount_idmap* idmap, inode* dir, dentry* d, const char* target);
[[nodiscard]] int vfs_link(dentry* old, mount_idmap* idmap, inode* dir, dentry* new_dentry);
[[nodiscard]] int vfs_unlink(mount_idmap* idmap, inode* dir, dentry* d);
[[nodiscard]] int vfs_rmdir(mount_idmap* idmap, inode* dir, dentry* d);
// Sets DN_CANT_MOUNT: nothing may be mounted on a removed entry.
void dentry_forbid_mount(dentry* d);

// A counted negative dentry for a new name, with the parent locked
// exclusively and write access taken on its mount; done_path_create
// releases all of it.
[[nodiscard]] dentry* create_lookup_last(int dfd, path_name* name, path* parent, u32 flags);
[[nodiscard]] dentry* kern_path_create(int dfd, const char* kname, path* parent, u32 flags);
[[nodiscard]] dentry* user_path_create(int dfd, const char* uname, path* parent, u32 flags);
void done_path_create(path* parent, dentry* d);
// The last component's dentry (possibly negative), counted, with the parent
// locked exclusively; EINVAL when the last component is not a plain name.
[[nodiscard]] dentry* kern_path_locked_at(int dfd, path_name* name, path* parent);
[[nodiscard]] dentry* user_path_locked_at(int dfd, const char* uname, path* parent);

// ---- Rename -------------------------------------------------------------------

// Flags of renameat2.
constexpr u32 RN_NOREPLACE = 0x1;
constexpr u32 RN_EXCHANGE = 0x2;
constexpr u32 RN_WHITEOUT = 0x4;

struct rename_request {
	mount_idmap* rr_old_idmap;
	inode* rr_old_dir;
	dentry* rr_old_dentry;
	mount_idmap* rr_new_idmap;
	inode* rr_new_dir;
	dentry* rr_new_dentry;
	inode** rr_deleg;
	u32 rr_flags;
};

// Locks two directories for a rename: the trap dentry (the child of one on
// the way to the other), none, or EXDEV when they are not connected.
[[nodiscard]] dentry* lock_rename(dentry* p1, dentry* p2);
// The same for a source known only by its dentry c1 (its parent may change
// until the locks are held).
[[nodiscard]] dentry* lock_rename_child(dentry* c1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);
[[nodiscard]] int vfs_rename(rename_request* rr);

// ---- Symbolic-link bodies ---------------------------------------------------

[[nodiscard]] const char* vfs_get_link(dentry* d, link_release* done);
[[nodiscard]] int vfs_readlink(dentry* d, char* ubuf, int buflen);
// Copies up to buflen bytes of a link body to user space, without a NUL:
// the count copied, or -EFAULT.
[[nodiscard]] int readlink_copy(const char* body, char* ubuf, int buflen);
// Links whose body is page 0 of their own page cache (file systems put
// these in their symbolic-link inode operations).
[[nodiscard]] int page_readlink(dentry* d, char* ubuf, int buflen);
[[nodiscard]] const char* page_get_link(dentry* d, inode* ino, link_release* done);
[[nodiscard]] const char* page_get_link_raw(dentry* d, inode* ino, link_release* done);
// Writes the body (len counts its NUL) into the inode's page cache.
[[nodiscard]] int page_symlink(inode* ino, const char* body, int len);
// For a get_link whose link names an object rather than a text (the /proc
// descriptor links): the task's walk in progress continues at target,
// whose references move into the walk (dropped on failure). The get_link
// then returns no body. ELOOP when the walk refuses such jumps, EXDEV when
// the jump would leave a scoped walk or cross a mount it must not.
[[nodiscard]] int walk_jump_to_link(path* target);

} // namespace tarvo
