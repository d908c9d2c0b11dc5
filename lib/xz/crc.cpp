// Table-driven CRC-32 and CRC-64.
//
// The tables live in zero-initialised data and are filled at run time, so
// the image carries no constants for them and needs no constructor.
// CRC-32 covers every decoded byte (the block check), so it takes eight
// bytes a step ("slicing by eight"): table k maps a byte to its effect on
// the CRC when k more zero bytes follow it, which lets eight table lookups
// stand for eight byte steps. CRC-64 checks are rare and go byte by byte.

#include "crc.h"
#include "xz.h"

namespace tarvo::xz {

namespace {

constexpr u32 crc32_poly = 0xEDB88320;
constexpr u64 crc64_poly = 0xC96C5795D7870F42ull;
constexpr unsigned crc32_slices = 8;

u32 crc32_table[crc32_slices][256];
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
T crc_bytes(const T* table, const u8* buf, size_t size, T crc)
{
	for (size_t i = 0; i < size; ++i)
		crc = table[u8(crc ^ buf[i])] ^ (crc >> 8);
	return crc;
}

} // namespace

void crc32_table_init()
{
	build_table(crc32_table[0], crc32_poly);
	for (unsigned k = 1; k < crc32_slices; ++k)
		for (unsigned i = 0; i < 256; ++i) {
			u32 prev = crc32_table[k - 1][i];
			crc32_table[k][i] = (prev >> 8) ^ crc32_table[0][u8(prev)];
		}
	build_table(crc64_table, crc64_poly);
}

u32 crc32(const u8* buf, size_t size, u32 crc)
{
	crc = ~crc;
	for (; size >= crc32_slices; buf += crc32_slices, size -= crc32_slices) {
		u32 lo = crc ^ get_le32(buf);
		u32 hi = get_le32(buf + 4);
		crc = crc32_table[7][u8(lo)] ^ crc32_table[6][u8(lo >> 8)] ^
		      crc32_table[5][u8(lo >> 16)] ^ crc32_table[4][lo >> 24] ^
		      crc32_table[3][u8(hi)] ^ crc32_table[2][u8(hi >> 8)] ^
		      crc32_table[1][u8(hi >> 16)] ^ crc32_table[0][hi >> 24];
	}
	return ~crc_bytes(crc32_table[0], buf, size, crc);
}

u64 crc64(const u8* buf, size_t size, u64 crc)
{
	return ~crc_bytes(crc64_table, buf, size, ~crc);
}

} // namespace tarvo::xz
