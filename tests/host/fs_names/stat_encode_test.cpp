// The two user encodings of the status record: device numbers, unmapped
// ids, and the fields kept from user space.
#include <gtest/gtest.h>

#include <cstddef>

#include <tarvo/stat.h>

using namespace tarvo;

namespace {

TEST(StatEncode, RecordLayouts)
{
	EXPECT_EQ(offsetof(user_stat, st_mode), 24u);
	EXPECT_EQ(offsetof(user_stat, st_rdev), 40u);
	EXPECT_EQ(offsetof(user_stat, st_atime_sec), 72u);
	EXPECT_EQ(offsetof(user_stat, st_ctime_nsec), 112u);
	EXPECT_EQ(offsetof(user_statx, stx_mode), 28u);
	EXPECT_EQ(offsetof(user_statx, stx_atime), 64u);
	EXPECT_EQ(offsetof(user_statx, stx_btime), 80u);
	EXPECT_EQ(offsetof(user_statx, stx_mtime), 112u);
	EXPECT_EQ(offsetof(user_statx, stx_rdev_major), 128u);
	EXPECT_EQ(offsetof(user_statx, stx_mnt_id), 144u);
	EXPECT_EQ(offsetof(user_statx, stx_subvol), 160u);
	EXPECT_EQ(offsetof(user_statx, stx_atomic_write_segments_max), 176u);
}

TEST(StatEncode, DeviceNumbers)
{
	stat_record sr = {};
	sr.sr_rdev = (8u << 20) | 300;
	sr.sr_dev = (0u << 20) | 2;
	user_stat st;
	stat_record_to_user_stat(&sr, &st);
	EXPECT_EQ(st.st_rdev, 0x10082cu);
	EXPECT_EQ(st.st_dev, 2u);
	user_statx sx;
	stat_record_to_user_statx(&sr, &sx);
	EXPECT_EQ(sx.stx_rdev_major, 8u);
	EXPECT_EQ(sx.stx_rdev_minor, 300u);
	EXPECT_EQ(sx.stx_dev_minor, 2u);
	EXPECT_EQ(stat_encode_dev((0xfffu << 20) | 0xfffff), 0xffffffffull);
	EXPECT_EQ(stat_encode_dev((1u << 20) | 0x12345), 0x12300145ull);
}

TEST(StatEncode, UnmappedIdsShowTheOverflowId)
{
	stat_record sr = {};
	sr.sr_uid = 0xffffffffu;
	sr.sr_gid = 1000;
	user_stat st;
	stat_record_to_user_stat(&sr, &st);
	EXPECT_EQ(st.st_uid, OVERFLOW_ID);
	EXPECT_EQ(st.st_gid, 1000u);
	user_statx sx;
	sr.sr_gid = 0xffffffffu;
	stat_record_to_user_statx(&sr, &sx);
	EXPECT_EQ(sx.stx_uid, OVERFLOW_ID);
	EXPECT_EQ(sx.stx_gid, OVERFLOW_ID);
}

TEST(StatEncode, KernelInternalBitsNeverReachUserSpace)
{
	stat_record sr = {};
	sr.sr_result_mask = SX_BASIC | SX_CHANGE_COOKIE | SX_MNT_ID;
	sr.sr_attributes = SXA_CHANGE_MONOTONIC | SXA_IMMUTABLE;
	sr.sr_attributes_mask = SXA_CHANGE_MONOTONIC | SXA_IMMUTABLE | SXA_APPEND;
	sr.sr_atime = {1700000000, 123456789};
	user_statx sx;
	stat_record_to_user_statx(&sr, &sx);
	EXPECT_EQ(sx.stx_mask, SX_BASIC | SX_MNT_ID);
	EXPECT_EQ(sx.stx_attributes, SXA_IMMUTABLE);
	EXPECT_EQ(sx.stx_attributes_mask, SXA_IMMUTABLE | SXA_APPEND);
	EXPECT_EQ(sx.stx_atime.tv_sec, 1700000000);
	EXPECT_EQ(sx.stx_atime.tv_nsec, 123456789u);
	EXPECT_EQ(sx.stx_atime.reserved, 0);
}

} // namespace
