// Table-driven CRC-32 and CRC-64, one byte per step.
//
// The tables live in zero-initialised data and are filled at run time, so
// the image carries no 3 KiB of constants and needs no constructor.

#include "crc.h"
#include "xz.h"

namespace tarvo::xz {

namespace {

constexpr u32 crc32_poly = 0xEDB88320;
constexpr u64 crc64_poly = 0xC96C5795D7870F42ull;

u32 crc32_table[256];
u64 crc64_table[256];

template <typename T>
void build_table(T* table, T poly)
{
	for (unsigned i = 0; i < 256; ++i) {
		T r = i;
		for (int bit = 0; bit < 8; ++bit)
			r = (r >> 1) ^ (poly & (T(0) - (r & 1)));
		table[i] = r;
	}
}

template <typename T>
T crc_update(const T* table, const u8* buf, size_t size, T crc)
{
	crc = ~crc;
	for (size_t i = 0; i < size; ++i)
		crc = table[u8(crc ^ buf[i])] ^ (crc >> 8);
	return ~crc;
}

} // namespace

void crc32_table_init()
{
	build_table(crc32_table, crc32_poly);
	build_table(crc64_table, crc64_poly);
}

u32 crc32(const u8* buf, size_t size, u32 crc)
{
	return crc_update(crc32_table, buf, size, crc);
}

u64 crc64(const u8* buf, size_t size, u64 crc)
{
	return crc_update(crc64_table, buf, size, crc);
}

} // namespace tarvo::xz
