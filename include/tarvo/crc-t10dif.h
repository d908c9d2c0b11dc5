// The CRC-16 of the T10 data-integrity field: polynomial 0x8BB7, most
// significant bit first, no inversion.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

u16 crc_t10dif_generic(u16 crc, const void* p, size_t len);
u16 crc_t10dif_update(u16 crc, const void* p, size_t len);
inline u16 crc_t10dif(const void* p, size_t len) { return crc_t10dif_update(0, p, len); }

} // namespace tarvo
