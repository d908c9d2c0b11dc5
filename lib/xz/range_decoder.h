// The LZMA range decoder over one LZMA2 chunk's compressed bytes.
//
// Reads never leave [in, in + size): past the end it shifts in zeros and
// keeps counting, so a chunk that wanted more bytes than it declared shows
// up as pos != size when the chunk ends.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo::xz {

constexpr unsigned prob_bits = 11;
constexpr u16 prob_init = 1 << (prob_bits - 1); // even odds
constexpr unsigned prob_move_bits = 5;           // adaptation speed
constexpr u32 range_top = 1u << 24;              // renormalise below this

struct RangeDecoder {
	const u8* in;
	size_t size;
	size_t pos;
	u32 range;
	u32 code;

	// The first byte of every chunk is always zero; the next four
	// seed the code value.
	[[nodiscard]] bool init(const u8* buf, size_t len)
	{
		in = buf;
		size = len;
		pos = 0;
		range = 0xFFFFFFFF;
		code = 0;
		if (next_byte() != 0)
			return false;
		for (int i = 0; i < 4; ++i)
			code = code << 8 | next_byte();
		return true;
	}

	// A well-formed chunk ends with every byte used and the code at zero.
	// Decoding normalises before each bit, so the encoder's last byte may
	// still be waiting for the normalisation after the last bit.
	[[nodiscard]] bool finish()
	{
		normalize();
		return pos == size && code == 0;
	}

	__always_inline u8 next_byte()
	{
		u8 b = likely(pos < size) ? in[pos] : 0;
		++pos;
		return b;
	}

	__always_inline void normalize()
	{
		if (range < range_top) {
			range <<= 8;
			code = code << 8 | next_byte();
		}
	}

	// One bit under an adaptive probability (of a zero).
	__always_inline unsigned bit(u16* prob)
	{
		normalize();
		u32 bound = (range >> prob_bits) * *prob;
		if (code < bound) {
			range = bound;
			*prob += ((1u << prob_bits) - *prob) >> prob_move_bits;
			return 0;
		}
		range -= bound;
		code -= bound;
		*prob -= *prob >> prob_move_bits;
		return 1;
	}

	// A value of `bits` bits, most significant first, along a binary
	// tree of probabilities indexed from 1.
	__always_inline unsigned tree(u16* probs, unsigned bits)
	{
		unsigned m = 1;
		for (unsigned i = 0; i < bits; ++i)
			m = m << 1 | bit(&probs[m]);
		return m - (1u << bits);
	}

	// The same, least significant bit first; probs[0] is tree node 1.
	__always_inline u32 reverse_tree(u16* probs, unsigned bits)
	{
		unsigned m = 1;
		u32 value = 0;
		for (unsigned i = 0; i < bits; ++i) {
			unsigned b = bit(&probs[m - 1]);
			m = m << 1 | b;
			value |= u32(b) << i;
		}
		return value;
	}

	// Bits of even odds, most significant first.
	__always_inline u32 direct(unsigned bits)
	{
		u32 value = 0;
		for (unsigned i = 0; i < bits; ++i) {
			normalize();
			range >>= 1;
			u32 b = code >= range;
			code -= range & (0u - b);
			value = value << 1 | b;
		}
		return value;
	}
};

} // namespace tarvo::xz
