// The LZMA decoder proper: literal/match decoding of one LZMA2 chunk into
// the dictionary. The chunk framing lives in lzma2.cpp.
#pragma once

#include "dict.h"
#include "xz.h"

namespace tarvo::xz {

constexpr unsigned lzma_states = 12;
constexpr unsigned lzma_lit_states = 7; // states below this follow a literal
constexpr unsigned pos_states_max = 1 << 4;    // pb <= 4
constexpr unsigned literal_coders_max = 1 << 4; // lc + lp <= 4 in LZMA2
constexpr unsigned literal_coder_size = 0x300;
constexpr unsigned len_low_bits = 3;
constexpr unsigned len_mid_bits = 3;
constexpr unsigned len_high_bits = 8;
constexpr unsigned match_len_min = 2;
constexpr unsigned dist_states = 4; // match lengths 2, 3, 4, 5+
constexpr unsigned dist_slot_bits = 6;
constexpr unsigned dist_model_start = 4; // slots below are the distance
constexpr unsigned dist_model_end = 14;  // slots below use dist_special
constexpr unsigned full_distances = 1 << (dist_model_end / 2);
constexpr unsigned align_bits = 4;

struct LengthProbs {
	u16 choice;  // 0: low lengths
	u16 choice2; // 0: middle lengths, 1: high lengths
	u16 low[pos_states_max][1 << len_low_bits];
	u16 mid[pos_states_max][1 << len_mid_bits];
	u16 high[1 << len_high_bits];
};

// Every member is a u16 probability: reset treats the record as one array.
struct LzmaProbs {
	u16 is_match[lzma_states][pos_states_max];
	u16 is_rep[lzma_states];
	u16 is_rep0[lzma_states];
	u16 is_rep1[lzma_states];
	u16 is_rep2[lzma_states];
	u16 is_rep0_long[lzma_states][pos_states_max];
	u16 dist_slot[dist_states][1 << dist_slot_bits];
	u16 dist_special[full_distances - dist_model_end];
	u16 dist_align[1 << align_bits];
	LengthProbs match_len;
	LengthProbs rep_len;
	u16 literal[literal_coders_max][literal_coder_size];
};

struct LzmaProps {
	unsigned lc; // literal context bits: high bits of the previous byte
	unsigned lp; // literal position bits
	unsigned pb; // position bits of the match/literal decision
};

struct LzmaDecoder {
	LzmaProps props;
	unsigned state;
	u32 rep[4]; // the last four match distances, minus one
	LzmaProbs probs;
};

// Decodes an LZMA2 properties byte; false if it is out of range.
[[nodiscard]] bool lzma_props_decode(u8 byte, LzmaProps* props);

// Back to the start state, keeping the properties.
void lzma_reset(LzmaDecoder& lzma);

// Decodes one chunk of compressed bytes that must produce exactly
// out_size bytes at dict.pos (the caller has checked the room).
[[nodiscard]] Result lzma_decode_chunk(LzmaDecoder& lzma, Dict& dict,
				       const u8* in, size_t in_size, size_t out_size);

} // namespace tarvo::xz
