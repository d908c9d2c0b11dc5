// CRC-16 (ARC), a byte at a time.
#include <tarvo/crc16.h>

#include "crc_table.h"

namespace tarvo {

namespace {
constexpr auto table = crc_detail::reflected_table<u16>(0xa001);
} // namespace

u16 crc16_byte(u16 crc, u8 data)
{
	return static_cast<u16>((crc >> 8) ^ table.entry[(crc ^ data) & 0xff]);
}

u16 crc16(u16 crc, const void* p, size_t len)
{
	const u8* buf = static_cast<const u8*>(p);
	while (len--)
		crc = crc16_byte(crc, *buf++);
	return crc;
}

} // namespace tarvo
