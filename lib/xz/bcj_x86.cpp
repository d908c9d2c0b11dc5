// x86 branch filter.
//
// An E8/E9 byte starts a candidate whose 32-bit operand follows. The
// encoder converted the operand only when its top byte was 0x00 or 0xFF
// (a target within 16 MiB) and when the E8/E9 bytes seen in the three
// bytes before did not make this look like the middle of another
// instruction. `mask` records those recent unconverted E8/E9 bytes: bit k
// set means the byte k + 1 places before the current one was one. The
// decoder must make exactly the encoder's choices, so every rule here is
// part of the format.

#include "bcj_x86.h"
#include "crc.h"

namespace tarvo::xz {

namespace {

bool is_branch_opcode(u8 b) { return (b & 0xFE) == 0xE8; }

// Top byte of an operand the encoder would have converted.
bool is_near_msb(u8 b) { return b == 0x00 || b == 0xFF; }

// Masks of recent E8/E9 bytes under which a candidate may still convert.
constexpr bool mask_allows[8] = {true, true, true, false, true, false, false, false};

// For such a mask, which operand byte (counted from the top) the previous
// candidate's bytes overlap, which the conversion must re-check.
constexpr u8 mask_byte_index[8] = {0, 1, 2, 2, 3, 3, 3, 3};

void put_le32(u8* p, u32 v)
{
	p[0] = u8(v);
	p[1] = u8(v >> 8);
	p[2] = u8(v >> 16);
	p[3] = u8(v >> 24);
}

// Turns the absolute target at op back into a displacement. The encoder
// repeated its conversion while the result's overlapped byte still looked
// like a near top byte; undoing it repeats the same test.
u32 absolute_to_relative(u32 src, u32 next_ip, u32 mask)
{
	u32 dest;
	for (;;) {
		dest = src - next_ip;
		if (mask == 0)
			break;
		unsigned shift = mask_byte_index[mask] * 8;
		if (!is_near_msb(u8(dest >> (24 - shift))))
			break;
		src = dest ^ ((1u << (32 - shift)) - 1);
	}
	// Sign-extend from bit 24: the top byte is all zeros or all ones.
	dest &= 0x01FFFFFF;
	dest |= 0u - (dest & 0x01000000);
	return dest;
}

} // namespace

void bcj_x86_decode(u8* buf, size_t size, u32 start)
{
	if (size < 5)
		return;
	const size_t limit = size - 4;
	size_t prev = size_t(0) - 1; // position of the last E8/E9 seen
	u32 mask = 0;

	for (size_t i = 0; i < limit; ++i) {
		if (!is_branch_opcode(buf[i]))
			continue;
		size_t gap = i - prev;
		prev = i;
		if (gap > 3) {
			mask = 0;
		} else {
			mask = (mask << (gap - 1)) & 7;
			if (mask != 0 &&
			    (!mask_allows[mask] || is_near_msb(buf[i + 4 - mask_byte_index[mask]]))) {
				mask = mask << 1 | 1;
				continue;
			}
		}
		if (!is_near_msb(buf[i + 4])) {
			mask = mask << 1 | 1;
			continue;
		}
		u32 next_ip = start + u32(i) + 5;
		put_le32(buf + i + 1, absolute_to_relative(get_le32(buf + i + 1), next_ip, mask));
		i += 4;
		mask = 0;
	}
}

} // namespace tarvo::xz
