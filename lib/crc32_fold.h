// CRC-32 by carry-less multiplication: the buffer is folded 64 bytes at a
// time into four 128-bit lanes, then into one, and the caller's table
// engine reduces the last 128 bits and the tail. Used for the reflected
// forms when the processor has PCLMULQDQ and its vector registers may be
// used at the call site; the table engine serves everything else.
#pragma once

#include <tarvo/types.h>

namespace tarvo::crc_detail {

// Multipliers for one reflected polynomial. Folding a lane forward by D
// bits multiplies its first 64 bits (the higher powers) by x^(D+31) and
// its last 64 by x^(D-33) modulo P, kept as reflected 32-bit values: the
// carry-less product of a 64-bit lane half and a 32-bit factor lands 33
// bit positions short of the 128-bit lane, and the exponents make up for it.
struct fold_constants {
	u64 by_four[2]; // D = 512: four lanes apart
	u64 by_one[2];  // D = 128: neighbouring lanes
};

// x^n mod P in reflected form: bit 31 stands for x^0, and each step
// multiplies by x.
constexpr u32 reflected_power(u32 poly, unsigned int n)
{
	u32 v = 0x80000000u;
	while (n--)
		v = (v >> 1) ^ ((v & 1) ? poly : 0);
	return v;
}

constexpr fold_constants fold_constants_for(u32 poly)
{
	return {{reflected_power(poly, 512 + 31), reflected_power(poly, 512 - 33)},
		{reflected_power(poly, 128 + 31), reflected_power(poly, 128 - 33)}};
}

// Below this many bytes the table engine is as fast, and in the kernel the
// vector section costs more than it saves.
constexpr size_t fold_min_bytes = 256;

// Whether the folding path may run here and now; when it answers true the
// vector registers are held until fold_release().
bool fold_acquire();
void fold_release();

// Folds `len` bytes (a multiple of 16, at least 64) with `crc` XORed into
// the first four, leaving in `rest` 16 bytes whose CRC from zero is that of
// the whole buffer.
void fold_blocks(u32 crc, const u8* p, size_t len, const fold_constants& k, u8 rest[16]);

} // namespace tarvo::crc_detail
