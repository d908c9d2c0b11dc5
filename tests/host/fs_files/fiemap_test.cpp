#include <cstring>
#include <vector>

#include "host_undef.h"

#include <tarvo/fs.h>
#include <tarvo/errno.h>
#include <tarvo/fiemap.h>

#include "../../../fs/ioctl_internal.h"

using namespace tarvo;

namespace {

int syncs;

} // namespace

namespace tarvo {

// The write-back a synchronous request asks for.
int filemap_write_and_wait_range(address_space*, loff_t, loff_t)
{
	syncs++;
	return 0;
}

} // namespace tarvo

namespace {

struct extent_record {
	u64 logical, physical, length, reserved64[2];
	u32 flags, reserved[3];
};
static_assert(sizeof(extent_record) == 56);

TEST(Fiemap, PrepChecksAndTrims)
{
	vfs_superblock sb{};
	sb.max_bytes = 1000;
	inode node{};
	node.sb = &sb;
	fiemap_extent_info info{};
	u64 len = 0;
	EXPECT_EQ(fiemap_prep(&node, &info, 0, &len, 0), -EINVAL);
	len = 10;
	EXPECT_EQ(fiemap_prep(&node, &info, 1000, &len, 0), -EFBIG);
	len = 500;
	EXPECT_EQ(fiemap_prep(&node, &info, 900, &len, 0), 0);
	EXPECT_EQ(len, 100u) << "trimmed to end at the maximum";
	info.fi_flags = FIEMAP_FLAG_XATTR | 0x8;
	EXPECT_EQ(fiemap_prep(&node, &info, 0, &len, 0), -EBADR);
	EXPECT_EQ(info.fi_flags, FIEMAP_FLAG_XATTR | 0x8) << "the unsupported flags are reported";
	info.fi_flags = FIEMAP_FLAG_SYNC;
	syncs = 0;
	EXPECT_EQ(fiemap_prep(&node, &info, 0, &len, 0), 0);
	EXPECT_EQ(syncs, 1);
}

TEST(Fiemap, FillCountsStopsAndAdjustsFlags)
{
	fiemap_extent_info count_only{};
	EXPECT_EQ(fiemap_fill_next_extent(&count_only, 0, 0, 10, 0), 0);
	EXPECT_EQ(fiemap_fill_next_extent(&count_only, 10, 0, 10, FIEMAP_EXTENT_LAST), 1);
	EXPECT_EQ(count_only.fi_extents_mapped, 2u) << "capacity 0 only counts";

	std::vector<extent_record> out(2);
	fiemap_extent_info info{0, 0, 2, out.data()};
	EXPECT_EQ(fiemap_fill_next_extent(&info, 0, 4096, 100, FIEMAP_EXTENT_DELALLOC), 0);
	EXPECT_EQ(fiemap_fill_next_extent(&info, 100, 0, 50, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_ENCRYPTED),
		  1)
		<< "the array is full";
	EXPECT_EQ(fiemap_fill_next_extent(&info, 150, 0, 1, 0), 1);
	EXPECT_EQ(info.fi_extents_mapped, 2u);
	EXPECT_EQ(out[0].physical, 4096u);
	EXPECT_EQ(out[0].flags, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);
	EXPECT_EQ(out[1].flags, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED |
					FIEMAP_EXTENT_NOT_ALIGNED);

	fiemap_extent_info bad{0, 0, 1, nullptr};
	EXPECT_EQ(fiemap_fill_next_extent(&bad, 0, 0, 1, 0), -EFAULT);
}

// A file system's extent map: two extents, through the helpers.
int two_extents(inode* node, fiemap_extent_info* info, u64 start, u64 len)
{
	int err = fiemap_prep(node, info, start, &len, 0);
	if (err)
		return err;
	if (fiemap_fill_next_extent(info, 0, 8192, 4096, 0) == 1)
		return 0;
	int last = fiemap_fill_next_extent(info, 4096, 16384, 4096, FIEMAP_EXTENT_LAST);
	return last < 0 ? last : 0;
}

TEST(Fiemap, IoctlWritesHeaderAndExtents)
{
	vfs_superblock sb{};
	sb.max_bytes = 1 << 20;
	inode_operations ops{};
	ops.fiemap = two_extents;
	inode node{};
	node.sb = &sb;
	node.ops = &ops;
	file f{};
	f.f_node = &node;

	struct {
		u64 start, length;
		u32 flags, mapped, count, reserved;
		extent_record extents[4];
	} req{};
	req.length = 1 << 16;
	req.count = 4;
	EXPECT_EQ(ioctl_fiemap(&f, reinterpret_cast<unsigned long>(&req)), 0);
	EXPECT_EQ(req.mapped, 2u);
	EXPECT_EQ(req.extents[1].logical, 4096u);
	EXPECT_EQ(req.extents[1].flags, FIEMAP_EXTENT_LAST);

	req.count = FIEMAP_MAX_EXTENTS + 1;
	EXPECT_EQ(ioctl_fiemap(&f, reinterpret_cast<unsigned long>(&req)), -EINVAL);
	node.ops = nullptr;
	EXPECT_EQ(ioctl_fiemap(&f, reinterpret_cast<unsigned long>(&req)), -EOPNOTSUPP);
}

} // namespace
