// Extent maps (the FIEMAP ioctl): what a file system's fiemap operation is
// given, and the helpers it calls to check the request and emit extents
// into the caller's array.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct inode;

// Request flags.
constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
constexpr u32 FIEMAP_FLAG_XATTR = 0x2;
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
// Extent flags.
constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
constexpr u32 FIEMAP_EXTENT_UNWRITTEN = 0x800;
constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
constexpr u32 FIEMAP_EXTENT_SHARED = 0x2000;
// The largest extent count whose array size fits 32 bits.
constexpr u32 FIEMAP_MAX_EXTENTS = 0x4924924;

struct fiemap_extent_info {
	u32 fi_flags;	       // request flags; unsupported ones on EBADR
	u32 fi_extents_mapped; // extents emitted (or counted)
	u32 fi_extents_max;    // capacity of the array; 0: count only
	void* fi_extents_start; // the user array of 56-byte extents
};

// Checks and trims a request: -EINVAL for length 0, -EFBIG past the file
// system's maximum, -EBADR for unsupported flags.
[[nodiscard]] int fiemap_prep(inode* node, fiemap_extent_info* info, u64 start, u64* len, u32 supported_flags);
// Emits one extent: 1 when the caller must stop, 0 to go on, -EFAULT.
[[nodiscard]] int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags);

} // namespace tarvo
