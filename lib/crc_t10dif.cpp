// CRC-16 of the T10 data-integrity field, a byte at a time.
#include <tarvo/crc-t10dif.h>

#include "crc_table.h"
#include "crc_transform.h"

namespace tarvo {

namespace {
constexpr auto table = crc_detail::msb_first_table<u16>(0x8bb7);
} // namespace

u16 crc_t10dif_generic(u16 crc, const void* p, size_t len)
{
	const u8* buf = static_cast<const u8*>(p);
	while (len--)
		crc = static_cast<u16>((crc << 8) ^ table.entry[((crc >> 8) ^ *buf++) & 0xff]);
	return crc;
}

// No hash registry offers an accelerated transform in this system, so the
// built-in routine always computes the result.
u16 crc_t10dif_update(u16 crc, const void* p, size_t len)
{
	return crc_t10dif_generic(crc, p, len);
}

__module_param_call("crc_t10dif.", transform, &crc_detail::transform_ops, nullptr, 0444, -1, 0);

} // namespace tarvo
