// Attribute changes: the record every change of an inode's owner, group,
// mode, size or times goes through, its one entry point, the checks file
// systems call before applying a change, and the bad-inode placeholder.
#pragma once

#include <tarvo/time64.h>
#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct file;
struct inode;
struct mount_idmap;
struct path;
struct kiocb;

// Bits of attr_change::valid.
constexpr u32 ATTR_MODE = 0x1;
constexpr u32 ATTR_UID = 0x2;
constexpr u32 ATTR_GID = 0x4;
constexpr u32 ATTR_SIZE = 0x8;
constexpr u32 ATTR_ATIME = 0x10;
constexpr u32 ATTR_MTIME = 0x20;
constexpr u32 ATTR_CTIME = 0x40;
constexpr u32 ATTR_ATIME_SET = 0x80;
constexpr u32 ATTR_MTIME_SET = 0x100;
constexpr u32 ATTR_FORCE = 0x200;
constexpr u32 ATTR_KILL_SUID = 0x800;
constexpr u32 ATTR_KILL_SGID = 0x1000;
constexpr u32 ATTR_FILE = 0x2000;
constexpr u32 ATTR_KILL_PRIV = 0x4000;
constexpr u32 ATTR_OPEN = 0x8000;
constexpr u32 ATTR_TIMES_SET = 0x10000;
constexpr u32 ATTR_TOUCH = 0x20000;
constexpr u32 ATTR_DELEG = 0x40000;

struct attr_change {
	u32 valid;
	u16 mode;
	u32 uid; // as seen through the mount's ID mapping
	u32 gid;
	s64 size;
	timespec64 atime, mtime, ctime;
	struct file* filp; // valid with ATTR_FILE
};

// The caller holds the inode's lock exclusively.
[[nodiscard]] int notify_change(mount_idmap* idmap, dentry* d, attr_change* attr, inode** delegated);
[[nodiscard]] int setattr_prepare(mount_idmap* idmap, dentry* d, attr_change* attr);
void setattr_copy(mount_idmap* idmap, inode* ino, const attr_change* attr);
[[nodiscard]] int may_setattr(mount_idmap* idmap, inode* ino, u32 valid);
[[nodiscard]] int inode_newsize_ok(const inode* ino, s64 offset);
[[nodiscard]] u32 setattr_should_drop_sgid(mount_idmap* idmap, const inode* ino);
[[nodiscard]] u32 setattr_should_drop_suidgid(mount_idmap* idmap, const inode* ino);
[[nodiscard]] u32 dentry_privs_to_kill(mount_idmap* idmap, dentry* d);
[[nodiscard]] int file_remove_privs_flags(file* f, int io_flags);
[[nodiscard]] int file_remove_privs(file* f);
// Before a write: set-id privileges removed, modification and change times
// brought up to date (EAGAIN where that would block a non-blocking write).
[[nodiscard]] int file_modified(file* f);
[[nodiscard]] int kiocb_modified(kiocb* iocb);

void make_bad_inode(inode* ino);
[[nodiscard]] bool is_bad_inode(const inode* ino);

// Truncation and the attribute calls by path.
[[nodiscard]] int vfs_truncate(const path* p, s64 length);
// The caller broke leases and holds write access on the mount.
[[nodiscard]] int dentry_truncate(mount_idmap* idmap, dentry* d, s64 length, u32 time_bits, file* filp);
[[nodiscard]] int vfs_fallocate(file* f, int mode, s64 offset, s64 len);
[[nodiscard]] int mode_change_on_path(const path* p, u16 mode);
[[nodiscard]] int owner_change_on_path(const path* p, u32 uid, u32 gid);

} // namespace tarvo
