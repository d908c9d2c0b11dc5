// LZMA symbol decoding: literals, matches and repeated matches.

#include "lzma.h"
#include "range_decoder.h"

namespace tarvo::xz {

namespace {

// The state machine remembers what the last few symbols were; it only
// selects probability sets, so its exact numbering is the format's.
unsigned after_literal(unsigned state)
{
	if (state < 4)
		return 0;
	if (state < 10)
		return state - 3;
	return state - 6;
}

unsigned after_match(unsigned state) { return state < lzma_lit_states ? 7 : 10; }
unsigned after_rep(unsigned state) { return state < lzma_lit_states ? 8 : 11; }
unsigned after_short_rep(unsigned state) { return state < lzma_lit_states ? 9 : 11; }

// The working copy of one chunk's decoding. The range decoder, state and
// distances are locals of the chunk, so that stores into the output (which
// may alias anything) do not force them back to memory on every byte.
struct ChunkDecoder {
	RangeDecoder rc;
	LzmaProbs& p;
	LzmaProps props;
	unsigned state;
	u32 rep[4];
	u8* buf;
	size_t start; // dictionary start within buf
	size_t pos;

	unsigned pos_state() const { return (pos - start) & ((1u << props.pb) - 1); }

	u16* literal_probs() const
	{
		unsigned prev = pos > start ? buf[pos - 1] : 0;
		unsigned lp_bits = (pos - start) & ((1u << props.lp) - 1);
		return p.literal[(lp_bits << props.lc) + (prev >> (8 - props.lc))];
	}

	// The whole symbol loop is inlined into one function so that the
	// range decoder's state stays in registers.
	[[nodiscard]] __always_inline bool literal();
	__always_inline u32 length(LengthProbs& l, unsigned pos_state);
	__always_inline u32 distance(u32 len);
	[[nodiscard]] __always_inline bool match(unsigned pos_state, u32* len);
	[[nodiscard]] __always_inline bool copy(u32 len, size_t end);
};

__always_inline bool ChunkDecoder::literal()
{
	u16* probs = literal_probs();
	unsigned symbol = 1;
	if (state >= lzma_lit_states) {
		// After a match the byte at rep0 is a good guess: its bits
		// pick the probabilities until the first bit that differs.
		if (rep[0] >= pos - start)
			return false;
		unsigned match_byte = buf[pos - rep[0] - 1];
		do {
			unsigned match_bit = (match_byte >> 7) & 1;
			match_byte <<= 1;
			unsigned b = rc.bit(&probs[((1 + match_bit) << 8) + symbol]);
			symbol = symbol << 1 | b;
			if (b != match_bit)
				break;
		} while (symbol < 0x100);
	}
	while (symbol < 0x100)
		symbol = symbol << 1 | rc.bit(&probs[symbol]);
	buf[pos++] = u8(symbol);
	state = after_literal(state);
	return true;
}

__always_inline u32 ChunkDecoder::length(LengthProbs& l, unsigned pos_state)
{
	if (!rc.bit(&l.choice))
		return match_len_min + rc.tree(l.low[pos_state], len_low_bits);
	if (!rc.bit(&l.choice2))
		return match_len_min + (1 << len_low_bits) + rc.tree(l.mid[pos_state], len_mid_bits);
	return match_len_min + (1 << len_low_bits) + (1 << len_mid_bits) +
	       rc.tree(l.high, len_high_bits);
}

// Distance minus one. Slots 0-3 are the distance; above, the slot gives
// the top two bits and the count of the bits below them, which come from
// dist_special (short distances) or as direct bits plus four aligned bits.
__always_inline u32 ChunkDecoder::distance(u32 len)
{
	unsigned dist_state = len - match_len_min < dist_states ? len - match_len_min : dist_states - 1;
	unsigned slot = rc.tree(p.dist_slot[dist_state], dist_slot_bits);
	if (slot < dist_model_start)
		return slot;
	unsigned footer_bits = (slot >> 1) - 1;
	u32 dist = (2 | (slot & 1)) << footer_bits;
	if (slot < dist_model_end)
		return dist + rc.reverse_tree(p.dist_special + dist - slot, footer_bits);
	dist += rc.direct(footer_bits - align_bits) << align_bits;
	return dist + rc.reverse_tree(p.dist_align, align_bits);
}

// Decodes the match that follows an is_match bit of 1: a new distance or
// one of the four remembered ones.
__always_inline bool ChunkDecoder::match(unsigned pos_state, u32* len)
{
	if (!rc.bit(&p.is_rep[state])) {
		*len = length(p.match_len, pos_state);
		rep[3] = rep[2];
		rep[2] = rep[1];
		rep[1] = rep[0];
		rep[0] = distance(*len);
		state = after_match(state);
		// LZMA2 knows each chunk's size, so the end marker (distance
		// 0xFFFFFFFF) never belongs in it.
		return rep[0] != 0xFFFFFFFF;
	}
	if (!rc.bit(&p.is_rep0[state])) {
		if (!rc.bit(&p.is_rep0_long[state][pos_state])) {
			state = after_short_rep(state);
			*len = 1;
			return true;
		}
	} else {
		u32 dist;
		if (!rc.bit(&p.is_rep1[state])) {
			dist = rep[1];
		} else {
			if (!rc.bit(&p.is_rep2[state])) {
				dist = rep[2];
			} else {
				dist = rep[3];
				rep[3] = rep[2];
			}
			rep[2] = rep[1];
		}
		rep[1] = rep[0];
		rep[0] = dist;
	}
	*len = length(p.rep_len, pos_state);
	state = after_rep(state);
	return true;
}

// Copies len bytes from rep0 back. Source and destination overlap when
// the distance is shorter than the length: the copy must then go byte by
// byte so that it repeats the bytes it has just written. From a distance
// of eight on, every 8-byte word read is complete before it is written.
__always_inline bool ChunkDecoder::copy(u32 len, size_t end)
{
	if (rep[0] >= pos - start || len > end - pos)
		return false;
	const u8* from = buf + pos - rep[0] - 1;
	u8* to = buf + pos;
	u32 i = 0;
	if (rep[0] >= 7) {
		for (; i + 8 <= len; i += 8) {
			u64 word;
			__builtin_memcpy(&word, from + i, 8);
			__builtin_memcpy(to + i, &word, 8);
		}
	}
	for (; i < len; ++i)
		to[i] = from[i];
	pos += len;
	return true;
}

} // namespace

bool lzma_props_decode(u8 byte, LzmaProps* props)
{
	if (byte >= 9 * 5 * 5)
		return false;
	props->lc = byte % 9;
	props->lp = (byte / 9) % 5;
	props->pb = byte / 45;
	return props->lc + props->lp <= 4;
}

void lzma_reset(LzmaDecoder& lzma)
{
	lzma.state = 0;
	for (u32& r : lzma.rep)
		r = 0;
	u16* probs = reinterpret_cast<u16*>(&lzma.probs);
	for (size_t i = 0; i < sizeof(lzma.probs) / sizeof(u16); ++i)
		probs[i] = prob_init;
}

Result lzma_decode_chunk(LzmaDecoder& lzma, Dict& dict, const u8* in, size_t in_size,
			 size_t out_size)
{
	ChunkDecoder d{{}, lzma.probs, lzma.props, lzma.state,
		       {lzma.rep[0], lzma.rep[1], lzma.rep[2], lzma.rep[3]},
		       dict.buf, dict.start, dict.pos};
	if (!d.rc.init(in, in_size))
		return Result::data_error;

	const size_t end = dict.pos + out_size;
	while (d.pos < end) {
		unsigned pos_state = d.pos_state();
		bool ok;
		if (!d.rc.bit(&d.p.is_match[d.state][pos_state])) {
			ok = d.literal();
		} else {
			u32 len;
			ok = d.match(pos_state, &len) && d.copy(len, end);
		}
		if (!ok)
			return Result::data_error;
	}

	if (!d.rc.finish())
		return Result::data_error;
	dict.pos = d.pos;
	lzma.state = d.state;
	for (int i = 0; i < 4; ++i)
		lzma.rep[i] = d.rep[i];
	return Result::stream_end;
}

} // namespace tarvo::xz
