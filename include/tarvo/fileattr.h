// Inode attribute flags as the attribute ioctls exchange them: the inode
// flag word and the extended flag word, with the extended record's other
// fields. File systems with attribute operations fill and read this.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct mount_idmap;

struct fileattr {
	u32 flags;
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid; // the caller speaks in inode flags
	bool fsx_valid;	  // the caller speaks in extended flags
};

// Inode flags and their extended counterparts.
constexpr u32 FS_SYNC_FL = 0x8, FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20, FS_NODUMP_FL = 0x40,
	      FS_NOATIME_FL = 0x80, FS_DAX_FL = 0x2000000, FS_PROJINHERIT_FL = 0x20000000;
constexpr u32 FS_COMMON_FL = 0x220000f8;
constexpr u32 FS_XFLAG_SYNC = 0x20, FS_XFLAG_IMMUTABLE = 0x8, FS_XFLAG_APPEND = 0x10, FS_XFLAG_NODUMP = 0x80,
	      FS_XFLAG_NOATIME = 0x40, FS_XFLAG_DAX = 0x8000, FS_XFLAG_PROJINHERIT = 0x200;
constexpr u32 FS_XFLAG_COMMON = 0x82f8;
constexpr u32 FS_XFLAG_EXTSIZE = 0x800, FS_XFLAG_EXTSZINHERIT = 0x1000, FS_XFLAG_COWEXTSIZE = 0x10000;

void fileattr_fill_flags(fileattr* fa, u32 flags);
void fileattr_fill_xflags(fileattr* fa, u32 xflags);
[[nodiscard]] int vfs_fileattr_get(dentry* d, fileattr* fa);
[[nodiscard]] int vfs_fileattr_set(mount_idmap* idmap, dentry* d, fileattr* fa);
// Writes the 28-byte extended record; 0 or -EFAULT.
[[nodiscard]] int copy_fsxattr_to_user(const fileattr* fa, void* uaddr);

} // namespace tarvo
