// CRC-64, a byte at a time.
#include <tarvo/crc64.h>

#include "crc_table.h"
#include "crc_transform.h"

namespace tarvo {

namespace {
constexpr auto ecma_table = crc_detail::msb_first_table<u64>(0x42f0e1eba9ea3693ULL);
constexpr auto rocksoft_table = crc_detail::reflected_table<u64>(0x9a6c9329ac4bc9b5ULL);
} // namespace

u64 crc64_be(u64 crc, const void* p, size_t len)
{
	const u8* buf = static_cast<const u8*>(p);
	while (len--)
		crc = (crc << 8) ^ ecma_table.entry[((crc >> 56) ^ *buf++) & 0xff];
	return crc;
}

u64 crc64_rocksoft_generic(u64 crc, const void* p, size_t len)
{
	const u8* buf = static_cast<const u8*>(p);
	crc = ~crc;
	while (len--)
		crc = (crc >> 8) ^ rocksoft_table.entry[(crc ^ *buf++) & 0xff];
	return ~crc;
}

// No hash registry offers an accelerated transform in this system, so the
// built-in routine always computes the result.
u64 crc64_rocksoft_update(u64 crc, const void* p, size_t len)
{
	return crc64_rocksoft_generic(crc, p, len);
}

__module_param_call("crc64_rocksoft.", transform, &crc_detail::transform_ops, nullptr, 0444, -1, 0);

} // namespace tarvo
