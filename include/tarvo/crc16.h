// CRC-16 (ARC): polynomial 0x8005, reflected, no inversion.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

u16 crc16(u16 crc, const void* p, size_t len);
u16 crc16_byte(u16 crc, u8 data);

} // namespace tarvo
