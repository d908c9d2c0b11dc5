// The user encodings of the status record.
#include <tarvo/stat.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

[[nodiscard]] u32 shown_id(u32 id) { return id == 0xffffffffu ? OVERFLOW_ID : id; }

[[nodiscard]] statx_time statx_time_of(stat_time t) { return {t.sec, static_cast<u32>(t.nsec), 0}; }

} // namespace

void stat_record_to_user_stat(const stat_record* sr, user_stat* out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = stat_encode_dev(sr->sr_dev);
	out->st_ino = sr->sr_ino;
	out->st_nlink = sr->sr_nlink;
	out->st_mode = sr->sr_mode;
	out->st_uid = shown_id(sr->sr_uid);
	out->st_gid = shown_id(sr->sr_gid);
	out->st_rdev = stat_encode_dev(sr->sr_rdev);
	out->st_size = sr->sr_size;
	out->st_blksize = sr->sr_blksize;
	out->st_blocks = static_cast<s64>(sr->sr_blocks);
	out->st_atime_sec = static_cast<u64>(sr->sr_atime.sec);
	out->st_atime_nsec = static_cast<u64>(sr->sr_atime.nsec);
	out->st_mtime_sec = static_cast<u64>(sr->sr_mtime.sec);
	out->st_mtime_nsec = static_cast<u64>(sr->sr_mtime.nsec);
	out->st_ctime_sec = static_cast<u64>(sr->sr_ctime.sec);
	out->st_ctime_nsec = static_cast<u64>(sr->sr_ctime.nsec);
}

void stat_record_to_user_statx(const stat_record* sr, user_statx* out)
{
	memset(out, 0, sizeof(*out));
	out->stx_mask = sr->sr_result_mask & ~SX_CHANGE_COOKIE;
	out->stx_blksize = sr->sr_blksize;
	out->stx_attributes = sr->sr_attributes & ~SXA_CHANGE_MONOTONIC;
	out->stx_nlink = sr->sr_nlink;
	out->stx_uid = shown_id(sr->sr_uid);
	out->stx_gid = shown_id(sr->sr_gid);
	out->stx_mode = sr->sr_mode;
	out->stx_ino = sr->sr_ino;
	out->stx_size = static_cast<u64>(sr->sr_size);
	out->stx_blocks = sr->sr_blocks;
	out->stx_attributes_mask = sr->sr_attributes_mask & ~SXA_CHANGE_MONOTONIC;
	out->stx_atime = statx_time_of(sr->sr_atime);
	out->stx_btime = statx_time_of(sr->sr_btime);
	out->stx_ctime = statx_time_of(sr->sr_ctime);
	out->stx_mtime = statx_time_of(sr->sr_mtime);
	out->stx_rdev_major = sr->sr_rdev >> 20;
	out->stx_rdev_minor = sr->sr_rdev & 0xfffff;
	out->stx_dev_major = sr->sr_dev >> 20;
	out->stx_dev_minor = sr->sr_dev & 0xfffff;
	out->stx_mnt_id = sr->sr_mnt_id;
	out->stx_dio_mem_align = sr->sr_dio_mem_align;
	out->stx_dio_offset_align = sr->sr_dio_offset_align;
	out->stx_subvol = sr->sr_subvol;
	out->stx_atomic_write_unit_min = sr->sr_atomic_write_unit_min;
	out->stx_atomic_write_unit_max = sr->sr_atomic_write_unit_max;
	out->stx_atomic_write_segments_max = sr->sr_atomic_write_segments_max;
}

} // namespace tarvo
