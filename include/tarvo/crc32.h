// CRC-32 in its reflected IEEE 802.3 form, the reflected Castagnoli form
// (CRC-32C) and the non-reflected (big-endian) form. The caller passes the
// running CRC in and gets the new one back: no inversion is applied here.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

u32 crc32_le(u32 crc, const void* p, size_t len);
u32 crc32_be(u32 crc, const void* p, size_t len);
u32 __crc32c_le(u32 crc, const void* p, size_t len);

// The CRC after `len` zero bytes, in O(log len) steps; combines the CRCs
// of concatenated buffers.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

inline u32 crc32(u32 crc, const void* p, size_t len) { return crc32_le(crc, p, len); }
inline u32 crc32c(u32 crc, const void* p, size_t len) { return __crc32c_le(crc, p, len); }

} // namespace tarvo
