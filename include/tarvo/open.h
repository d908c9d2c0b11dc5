// Open flags and the validated form of an open request.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;
struct path;
struct cred;
struct path_name;
struct inode;
struct dentry;
struct mount_idmap;

constexpr u32 O_ACCMODE = 0x3;
constexpr u32 O_RDONLY = 0x0;
constexpr u32 O_WRONLY = 0x1;
constexpr u32 O_RDWR = 0x2;
constexpr u32 O_CREAT = 0x40;
constexpr u32 O_EXCL = 0x80;
constexpr u32 O_NOCTTY = 0x100;
constexpr u32 O_TRUNC = 0x200;
constexpr u32 O_APPEND = 0x400;
constexpr u32 O_NONBLOCK = 0x800;
constexpr u32 O_DSYNC = 0x1000;
constexpr u32 OPEN_ASYNC = 0x2000;
constexpr u32 OPEN_DIRECT = 0x4000;
constexpr u32 OPEN_LARGEFILE = 0x8000;
constexpr u32 O_DIRECTORY = 0x10000;
constexpr u32 O_NOFOLLOW = 0x20000;
constexpr u32 OPEN_NOATIME = 0x40000;
constexpr u32 O_CLOEXEC = 0x80000;
constexpr u32 OPEN_SYNC_BIT = 0x100000;
constexpr u32 O_SYNC = OPEN_SYNC_BIT | O_DSYNC;
constexpr u32 OPEN_PATH = 0x200000;
constexpr u32 OPEN_TMPFILE_BIT = 0x400000;
constexpr u32 OPEN_NONOTIFY = 0x2000000; // internal: stripped from user requests
constexpr u32 OPEN_EXEC_MARKER = 0x20;	 // internal: the open is for execution

// Every flag a request may carry, and those allowed beside OPEN_PATH.
constexpr u32 OPEN_VALID_FLAGS = 0x7fffc3;
constexpr u32 OPEN_PATH_FLAGS = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | OPEN_PATH;

// openat2's path-resolution restrictions.
constexpr u64 RESOLVE_NO_XDEV = 0x1;
constexpr u64 RESOLVE_NO_MAGICLINKS = 0x2;
constexpr u64 RESOLVE_NO_SYMLINKS = 0x4;
constexpr u64 RESOLVE_BENEATH = 0x8;
constexpr u64 RESOLVE_IN_ROOT = 0x10;
constexpr u64 RESOLVE_CACHED = 0x20;
constexpr u64 RESOLVE_ALL = 0x3f;

// The user record of openat2 in its first version (24 bytes,
// little-endian); later versions only append fields.
struct open_request {
	u64 flags;
	u64 mode;
	u64 resolve;
};
static_assert(sizeof(open_request) == 24);
constexpr unsigned long OPEN_REQUEST_SIZE_VER0 = 24;
// The largest openat2 record accepted (the rest past 24 bytes must be zero).
constexpr unsigned long PAGE_SIZE_OPEN_REQUEST_MAX = 4096;

// A validated open request, as the open of the last component uses it.
struct open_plan {
	s32 op_flags;  // open flags kept in the file
	u16 op_mode;   // mode of a created file (with S_IFREG), else 0
	s32 op_access; // permission mask: read 4, write 2, append 8
	s32 op_intent; // LK_OPEN, LK_CREATE, LK_EXCL
	s32 op_lookup; // lookup flags of the walk
};

[[nodiscard]] open_request open_request_from_flags(u32 flags, u32 mode);
[[nodiscard]] int open_plan_build(const open_request* req, open_plan* plan);

// Opens a user path and installs the file at the lowest free descriptor.
[[nodiscard]] long open_by_request(int dfd, const char* upath, const open_request* req);
[[nodiscard]] long open_by_flags(int dfd, const char* upath, u32 flags, u32 mode);

// Kernel opens without a descriptor: the file or an error pointer.
[[nodiscard]] file* filp_open(const char* kpath, u32 flags, u32 mode);
[[nodiscard]] file* file_open_by_name(path_name* name, u32 flags, u32 mode);
[[nodiscard]] file* file_open_root(const path* root, const char* kpath, u32 flags, u32 mode);

// Opens the last component of name for plan: the opened file or an error
// pointer.
[[nodiscard]] file* open_by_name(int dfd, path_name* name, const open_plan* plan);
[[nodiscard]] file* open_by_name_from_root(const path* root, const char* kname, const open_plan* plan);
[[nodiscard]] int may_open_inode(mount_idmap* idmap, const path* p, int mask, u32 flags);
[[nodiscard]] bool may_open_device(const path* p);
[[nodiscard]] int open_tmpfile_in(mount_idmap* idmap, const path* parent, file* f, u16 mode);
// An unnamed temporary file for kernel code (not counted against the
// open-file limit).
[[nodiscard]] file* kernel_tmpfile_open(mount_idmap* idmap, const path* parent, u16 mode, u32 open_flags,
					const cred* c);

// Opening a dentry into an allocated file whose f_location the caller
// set (open: the file system's open, or null for the table's).
[[nodiscard]] int dentry_open_into(file* f, int (*open)(inode*, file*));
[[nodiscard]] int file_open_on_path(const path* p, file* f);
[[nodiscard]] file* dentry_open(const path* p, u32 flags, const cred* c);
[[nodiscard]] file* kernel_file_open(const path* p, u32 flags, const cred* c);
[[nodiscard]] int finish_open(file* f, dentry* d, int (*open)(inode*, file*));
[[nodiscard]] int finish_no_open(file* f, dentry* d);

// An inode's writer count: positive while files are open for writing,
// negative while writing is denied (a program being executed). Taking one
// side fails with ETXTBSY while the other is held.
[[nodiscard]] int inode_get_write_access(inode* ino);
void inode_put_write_access(inode* ino);
[[nodiscard]] int inode_deny_write_access(inode* ino);
void inode_allow_write_access(inode* ino);

} // namespace tarvo
