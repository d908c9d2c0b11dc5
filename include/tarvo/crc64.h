// CRC-64: the non-reflected ECMA-182 form and the reflected Rocksoft form of
// the NVMe data-integrity format.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// crc = (crc << 8) ^ table[(crc >> 56) ^ byte]; no inversion.
u64 crc64_be(u64 crc, const void* p, size_t len);
// Inverts the running CRC before and after.
u64 crc64_rocksoft_generic(u64 crc, const void* p, size_t len);
u64 crc64_rocksoft_update(u64 crc, const void* p, size_t len);
inline u64 crc64_rocksoft(const void* p, size_t len) { return crc64_rocksoft_update(0, p, len); }

} // namespace tarvo
