// File-system usage statistics: the record statfs and fstatfs copy out
// (the same 120-byte layout inside and outside the kernel), the mount flags
// it reports, and the queries behind the calls.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct path;

// Two 32-bit words naming the file system instance.
struct kernel_fsid {
	u32 val[2];
};

struct kstatfs {
	u64 f_type;	 // the file system's magic number
	u64 f_bsize;	 // optimal transfer block size
	u64 f_blocks;	 // total blocks, in fragment-size units
	u64 f_bfree;	 // free blocks
	u64 f_bavail;	 // blocks free to unprivileged users
	u64 f_files;	 // total inodes
	u64 f_ffree;	 // free inodes
	kernel_fsid f_fsid;
	u64 f_namelen;	 // longest name
	u64 f_frsize;	 // fragment size; the block size when the file system leaves it 0
	u64 f_flags;	 // ST_ bits below
	u64 f_spare[4];	 // zero
};
static_assert(sizeof(kstatfs) == 120);

// f_flags: ST_VALID is always set; the rest come from the mount and the
// super block.
constexpr u64 ST_RDONLY = 0x1;
constexpr u64 ST_NOSUID = 0x2;
constexpr u64 ST_NODEV = 0x4;
constexpr u64 ST_NOEXEC = 0x8;
constexpr u64 ST_SYNCHRONOUS = 0x10;
constexpr u64 ST_VALID = 0x20;
constexpr u64 ST_MANDLOCK = 0x40;
constexpr u64 ST_NOATIME = 0x400;
constexpr u64 ST_NODIRATIME = 0x800;
constexpr u64 ST_RELATIME = 0x1000;
constexpr u64 ST_NOSYMFOLLOW = 0x2000;

// The record ustat copies out (32 bytes).
struct user_ustat {
	s32 f_tfree; // free blocks, low 32 bits
	u32 pad0;
	u64 f_tinode; // free inodes
	char f_fname[6];
	char f_fpack[6];
	u32 pad1;
};
static_assert(sizeof(user_ustat) == 32);

// The super block's statfs operation over a zeroed record: 0, -ENOSYS
// when it has none, or the operation's error.
[[nodiscard]] int statfs_of_dentry(dentry* d, kstatfs* buf);
// statfs_of_dentry plus the flags of the path's mount and super block.
[[nodiscard]] int vfs_statfs(const path* p, kstatfs* buf);
[[nodiscard]] int vfs_get_fsid(dentry* d, kernel_fsid* fsid);

} // namespace tarvo
