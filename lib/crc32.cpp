// CRC-32 by slicing-by-8: eight bytes per step through eight 1 KiB tables.
// The big-endian form runs through the same reflected engine with its
// register and tables byte-swapped. Long buffers of the reflected forms are
// folded by carry-less multiplication where the processor allows it.
#include <tarvo/crc32.h>

#include "crc32_fold.h"
#include "crc_table.h"

namespace tarvo {

namespace {

struct slice8_tables {
	u32 slice[8][256];
};

// Slice k entry i = (slice k-1 entry i >> 8) ^ slice 0 entry (low byte of it).
constexpr slice8_tables slice8_from(const crc_detail::byte_table<u32>& base)
{
	slice8_tables t{};
	for (unsigned int i = 0; i < 256; i++)
		t.slice[0][i] = base.entry[i];
	for (unsigned int k = 1; k < 8; k++)
		for (unsigned int i = 0; i < 256; i++)
			t.slice[k][i] = (t.slice[k - 1][i] >> 8) ^ t.slice[0][t.slice[k - 1][i] & 0xff];
	return t;
}

constexpr crc_detail::byte_table<u32> swapped(crc_detail::byte_table<u32> t)
{
	for (auto& e : t.entry)
		e = __builtin_bswap32(e);
	return t;
}

constexpr u32 crc32_poly_le = 0xedb88320;
constexpr u32 crc32c_poly_le = 0x82f63b78;
constexpr u32 crc32_poly_be = 0x04c11db7;

constexpr slice8_tables crc32_le_tables = slice8_from(crc_detail::reflected_table<u32>(crc32_poly_le));
constexpr slice8_tables crc32c_le_tables = slice8_from(crc_detail::reflected_table<u32>(crc32c_poly_le));
constexpr slice8_tables crc32_be_tables = slice8_from(swapped(crc_detail::msb_first_table<u32>(crc32_poly_be)));

constexpr crc_detail::fold_constants crc32_le_fold = crc_detail::fold_constants_for(crc32_poly_le);
constexpr crc_detail::fold_constants crc32c_le_fold = crc_detail::fold_constants_for(crc32c_poly_le);

inline u32 load_le32(const u8* p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v)); // little-endian machine, any alignment
	return v;
}

u32 slice8_body(u32 crc, const u8* p, size_t len, const slice8_tables& tab)
{
	const auto& t = tab.slice;
	while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ load_le32(p);
		u32 w = load_le32(p + 4);
		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
		      t[3][w & 0xff] ^ t[2][(w >> 8) & 0xff] ^ t[1][(w >> 16) & 0xff] ^ t[0][w >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

// The whole 16-byte blocks by folding when it may run, the rest (and the
// folded remainder, whose CRC from zero is that of the blocks) by table.
u32 reflected_body(u32 crc, const u8* p, size_t len, const slice8_tables& tab, const crc_detail::fold_constants& k)
{
	if (len >= crc_detail::fold_min_bytes && crc_detail::fold_acquire()) {
		u8 rest[16];
		const size_t blocks = len & ~size_t(15);
		crc_detail::fold_blocks(crc, p, blocks, k, rest);
		crc_detail::fold_release();
		crc = slice8_body(0, rest, sizeof(rest), tab);
		p += blocks;
		len -= blocks;
	}
	return slice8_body(crc, p, len, tab);
}

// Carry-less product of x and y modulo the reflected polynomial.
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

// The polynomial itself stands for x^32 mod P: four zero bytes multiply the
// register by it, so len / 4 zero words are a power of it.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	for (unsigned int i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
	len >>= 2;
	if (!len)
		return crc;
	u32 power = polynomial;
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}

} // namespace

u32 crc32_le(u32 crc, const void* p, size_t len)
{
	return reflected_body(crc, static_cast<const u8*>(p), len, crc32_le_tables, crc32_le_fold);
}

u32 __crc32c_le(u32 crc, const void* p, size_t len)
{
	return reflected_body(crc, static_cast<const u8*>(p), len, crc32c_le_tables, crc32c_le_fold);
}

u32 crc32_be(u32 crc, const void* p, size_t len)
{
	crc = __builtin_bswap32(crc);
	crc = slice8_body(crc, static_cast<const u8*>(p), len, crc32_be_tables);
	return __builtin_bswap32(crc);
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, crc32_poly_le);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, crc32c_poly_le);
}

} // namespace tarvo
