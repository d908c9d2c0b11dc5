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

// Copies a NUL-terminated user string of at most max bytes (NUL included)
// into dst: its length without the NUL, max when no NUL came within max
// bytes, or -EFAULT.
[[nodiscard]] long copy_user_string(char* dst, const char* ustr, long max);

} // namespace tarvo
