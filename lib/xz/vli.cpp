// Variable-length integers and the block tally.

#include "crc.h"
#include "stream.h"

namespace tarvo::xz {

namespace {

constexpr unsigned vli_bytes_max = 9; // 63 bits

void put_le64(u8* p, u64 v)
{
	for (int i = 0; i < 8; ++i)
		p[i] = u8(v >> (8 * i));
}

} // namespace

VliStatus vli_decode(const u8* buf, size_t end, size_t* pos, u64* value)
{
	u64 v = 0;
	for (unsigned i = 0; i < vli_bytes_max; ++i) {
		if (*pos >= end)
			return VliStatus::truncated;
		u8 b = buf[(*pos)++];
		v |= u64(b & 0x7F) << (7 * i);
		if (!(b & 0x80)) {
			// A zero last byte would be a longer spelling of a
			// shorter number, which the format forbids.
			if (b == 0 && i != 0)
				return VliStatus::invalid;
			*value = v;
			return VliStatus::ok;
		}
	}
	return VliStatus::invalid;
}

void tally_add(BlockTally* t, u64 unpadded, u64 uncompressed)
{
	u8 pair[16];
	put_le64(pair, unpadded);
	put_le64(pair + 8, uncompressed);
	t->count++;
	t->unpadded_sum += unpadded;
	t->uncompressed_sum += uncompressed;
	t->crc = crc32(pair, sizeof(pair), t->crc);
}

bool tally_equal(const BlockTally& a, const BlockTally& b)
{
	return a.count == b.count && a.unpadded_sum == b.unpadded_sum &&
	       a.uncompressed_sum == b.uncompressed_sum && a.crc == b.crc;
}

} // namespace tarvo::xz
