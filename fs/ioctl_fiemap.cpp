// Extent maps: the FIEMAP ioctl and the helpers a file system's fiemap
// operation calls.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/fiemap.h>
#include <tarvo/pagemap.h>

#include "ioctl_internal.h"

namespace tarvo {

namespace {

constexpr size_t FIEMAP_HEADER_SIZE = 32;
constexpr size_t FIEMAP_EXTENT_SIZE = 56;

struct fiemap_request {
	u64 start;
	u64 length;
	u32 flags;
	u32 mapped_extents;
	u32 extent_count;
	u32 reserved;
};
static_assert(sizeof(fiemap_request) == FIEMAP_HEADER_SIZE);

struct fiemap_extent_record {
	u64 logical;
	u64 physical;
	u64 length;
	u64 reserved64[2];
	u32 flags;
	u32 reserved[3];
};
static_assert(sizeof(fiemap_extent_record) == FIEMAP_EXTENT_SIZE);

} // namespace

int fiemap_prep(inode* node, fiemap_extent_info* info, u64 start, u64* len, u32 supported_flags)
{
	if (*len == 0)
		return -EINVAL;
	u64 maxbytes = static_cast<u64>(node->sb->max_bytes);
	if (start >= maxbytes)
		return -EFBIG;
	if (*len > maxbytes || maxbytes - *len < start)
		*len = maxbytes - start;
	supported_flags = (supported_flags | FIEMAP_FLAG_SYNC) & FIEMAP_FLAGS_COMPAT;
	u32 incompat = info->fi_flags & ~supported_flags;
	if (incompat) {
		info->fi_flags = incompat;
		return -EBADR;
	}
	if (info->fi_flags & FIEMAP_FLAG_SYNC)
		return filemap_write_and_wait(node->mapping);
	return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags)
{
	if (info->fi_extents_max == 0) {
		info->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (info->fi_extents_mapped >= info->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	fiemap_extent_record rec{};
	rec.logical = logical;
	rec.physical = phys;
	rec.length = len;
	rec.flags = flags;
	auto* dest = static_cast<char*>(info->fi_extents_start) + info->fi_extents_mapped * FIEMAP_EXTENT_SIZE;
	if (copy_to_user(dest, &rec, sizeof(rec)))
		return -EFAULT;
	info->fi_extents_mapped++;
	if (info->fi_extents_mapped == info->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

long ioctl_fiemap(file* f, unsigned long arg)
{
	inode* node = file_inode(f);
	if (!node->ops || !node->ops->fiemap)
		return -EOPNOTSUPP;
	auto* ureq = reinterpret_cast<fiemap_request*>(arg);
	fiemap_request req;
	if (copy_from_user(&req, ureq, sizeof(req)))
		return -EFAULT;
	if (req.extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	fiemap_extent_info info{req.flags, 0, req.extent_count, reinterpret_cast<char*>(arg) + FIEMAP_HEADER_SIZE};
	long err = node->ops->fiemap(node, &info, req.start, req.length);
	req.flags = info.fi_flags;
	req.mapped_extents = info.fi_extents_mapped;
	if (copy_to_user(ureq, &req, sizeof(req)))
		err = -EFAULT;
	return err;
}

} // namespace tarvo
