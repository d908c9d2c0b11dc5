// CRC-32 (IEEE, reflected 0xEDB88320) and CRC-64 (ECMA-182, reflected
// 0xC96C5795D7870F42) as the .xz format uses them: initial value all ones,
// result inverted. Pass 0 as crc to start; pass the previous result to go on.
#pragma once

#include <tarvo/types.h>

namespace tarvo::xz {

u32 crc32(const u8* buf, size_t size, u32 crc);
u64 crc64(const u8* buf, size_t size, u64 crc);

inline u32 get_le32(const u8* p)
{
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

inline u64 get_le64(const u8* p)
{
	return u64(get_le32(p)) | u64(get_le32(p + 4)) << 32;
}

} // namespace tarvo::xz
