// File status: the kernel's status record, the two user encodings of it
// (the 144-byte stat record and the 256-byte statx record) and the calls
// that fill it.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct path;
struct inode;
struct mount_idmap;

// statx mask bits.
constexpr u32 SX_TYPE = 0x1;
constexpr u32 SX_MODE = 0x2;
constexpr u32 SX_NLINK = 0x4;
constexpr u32 SX_UID = 0x8;
constexpr u32 SX_GID = 0x10;
constexpr u32 SX_ATIME = 0x20;
constexpr u32 SX_MTIME = 0x40;
constexpr u32 SX_CTIME = 0x80;
constexpr u32 SX_INO = 0x100;
constexpr u32 SX_SIZE = 0x200;
constexpr u32 SX_BLOCKS = 0x400;
constexpr u32 SX_BASIC = 0x7ff;
constexpr u32 SX_BTIME = 0x800;
constexpr u32 SX_MNT_ID = 0x1000;
constexpr u32 SX_DIOALIGN = 0x2000;
constexpr u32 SX_MNT_ID_UNIQUE = 0x4000;
constexpr u32 SX_SUBVOL = 0x8000;
constexpr u32 SX_WRITE_ATOMIC = 0x10000;
constexpr u32 SX_CHANGE_COOKIE = 0x40000000; // kernel-internal
constexpr u32 SX_RESERVED = 0x80000000;

// Attribute flags.
constexpr u64 SXA_IMMUTABLE = 0x10;
constexpr u64 SXA_APPEND = 0x20;
constexpr u64 SXA_AUTOMOUNT = 0x1000;
constexpr u64 SXA_MOUNT_ROOT = 0x2000;
constexpr u64 SXA_DAX = 0x200000;
constexpr u64 SXA_WRITE_ATOMIC = 0x400000;
constexpr u64 SXA_CHANGE_MONOTONIC = 0x8000000000000000ULL; // kernel-internal

struct stat_time {
	s64 sec;
	s64 nsec;
};

// The kernel status record that vfs_getattr fills.
struct stat_record {
	u32 sr_result_mask;
	u16 sr_mode;
	u32 sr_nlink;
	u32 sr_blksize;
	u64 sr_attributes;
	u64 sr_attributes_mask;
	u64 sr_ino;
	u32 sr_dev;  // major << 20 | minor
	u32 sr_rdev; // the same encoding
	u32 sr_uid, sr_gid;
	s64 sr_size;
	stat_time sr_atime, sr_mtime, sr_ctime, sr_btime;
	u64 sr_blocks;
	u64 sr_mnt_id;
	u32 sr_dio_mem_align, sr_dio_offset_align;
	u64 sr_change_cookie;
	u64 sr_subvol;
	u32 sr_atomic_write_unit_min, sr_atomic_write_unit_max, sr_atomic_write_segments_max;
};

// The 144-byte record of stat, fstat, lstat and newfstatat.
struct user_stat {
	u64 st_dev;
	u64 st_ino;
	u64 st_nlink;
	u32 st_mode;
	u32 st_uid;
	u32 st_gid;
	u32 pad0;
	u64 st_rdev;
	s64 st_size;
	s64 st_blksize;
	s64 st_blocks;
	u64 st_atime_sec, st_atime_nsec;
	u64 st_mtime_sec, st_mtime_nsec;
	u64 st_ctime_sec, st_ctime_nsec;
	s64 unused[3];
};
static_assert(sizeof(user_stat) == 144);

struct statx_time {
	s64 tv_sec;
	u32 tv_nsec;
	s32 reserved;
};

// The 256-byte record of statx.
struct user_statx {
	u32 stx_mask;
	u32 stx_blksize;
	u64 stx_attributes;
	u32 stx_nlink;
	u32 stx_uid;
	u32 stx_gid;
	u16 stx_mode;
	u16 pad0;
	u64 stx_ino;
	u64 stx_size;
	u64 stx_blocks;
	u64 stx_attributes_mask;
	statx_time stx_atime, stx_btime, stx_ctime, stx_mtime;
	u32 stx_rdev_major, stx_rdev_minor;
	u32 stx_dev_major, stx_dev_minor;
	u64 stx_mnt_id;
	u32 stx_dio_mem_align, stx_dio_offset_align;
	u64 stx_subvol;
	u32 stx_atomic_write_unit_min, stx_atomic_write_unit_max, stx_atomic_write_segments_max;
	u32 spare[19];
};
static_assert(sizeof(user_statx) == 256);

// The id shown for an owner or group that has no mapping.
constexpr u32 OVERFLOW_ID = 65534;

// The compact 64-bit device encoding of the 144-byte record, of a device
// number major << 20 | minor.
[[nodiscard]] constexpr u64 stat_encode_dev(u32 dev)
{
	u64 major = dev >> 20, minor = dev & 0xfffff;
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffULL) << 12);
}

void stat_record_to_user_stat(const stat_record* sr, user_stat* out);
void stat_record_to_user_statx(const stat_record* sr, user_statx* out);

// Status queries.
[[nodiscard]] int vfs_getattr(const path* p, stat_record* sr, u32 request_mask, u32 query_flags);
[[nodiscard]] int vfs_getattr_nosec(const path* p, stat_record* sr, u32 request_mask, u32 query_flags);
void generic_fillattr(mount_idmap* idmap, u32 request_mask, inode* ino, stat_record* sr);
void generic_fill_statx_attr(inode* ino, stat_record* sr);
void generic_fill_statx_atomic_writes(stat_record* sr, u32 unit_min, u32 unit_max);
[[nodiscard]] int stat_fill_by_fd(int fd, stat_record* sr);
// Sets the access and modification times (null: both to now, as a touch).
struct timespec64;
[[nodiscard]] int times_set_on_path(const path* p, const timespec64* times);
[[nodiscard]] int stat_fill_at(int dfd, const char* upath, stat_record* sr, u32 flags);

// Byte accounting: 512-byte blocks plus a remainder.
void __inode_add_bytes(inode* ino, loff_t bytes);
void inode_add_bytes(inode* ino, loff_t bytes);
void __inode_sub_bytes(inode* ino, loff_t bytes);
void inode_sub_bytes(inode* ino, loff_t bytes);
[[nodiscard]] loff_t inode_get_bytes(inode* ino);
void inode_set_bytes(inode* ino, loff_t bytes);

} // namespace tarvo
