// The .xz container: records shared by the stream, block and index code.
//
//   stream header  magic FD 37 7A 58 5A 00, flags (2), CRC32 of flags (4)
//   blocks         header, LZMA2 data, zero padding to 4, check
//   index          0x00, record count, (unpadded, uncompressed) sizes per
//                  block, zero padding to 4, CRC32
//   stream footer  CRC32, backward size (index size / 4 - 1), flags, "YZ"
//
// Sizes are variable-length integers (VLI): 7 bits a byte, least
// significant first, the top bit set on all but the last byte.
#pragma once

#include "lzma2.h"
#include "xz.h"

namespace tarvo::xz {

// Internal steps report success with the one success class there is.
constexpr Result ok = Result::stream_end;

constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;

enum class Check : u8 { none = 0x00, crc32 = 0x01, crc64 = 0x04 };

// The caller's input with a read position.
struct Input {
	const u8* buf;
	size_t size;
	size_t pos;

	const u8* here() const { return buf + pos; }
	size_t left() const { return size - pos; }
};

// All decoder state that does not fit comfortably on a small stack; the
// one allocation made per call.
struct DecoderState {
	Lzma2Decoder lzma2;
};

// What the blocks were, to compare with what the index says without
// keeping a list: counts, sums and a CRC32 over the size pairs.
struct BlockTally {
	u64 count;
	u64 unpadded_sum;
	u64 uncompressed_sum;
	u32 crc;
};

void tally_add(BlockTally* t, u64 unpadded, u64 uncompressed);
bool tally_equal(const BlockTally& a, const BlockTally& b);

enum class VliStatus { ok, truncated, invalid };

// Reads a VLI from buf[*pos..end).
[[nodiscard]] VliStatus vli_decode(const u8* buf, size_t end, size_t* pos, u64* value);

size_t check_size(Check check);

// Decodes one block (header byte at in.pos is non-zero) into dict and
// adds it to the tally.
[[nodiscard]] Result block_decode(DecoderState& s, Input& in, Dict& dict, Check check,
				  BlockTally* tally);

// Decodes the index (indicator at in.pos) and compares it with the blocks.
// *index_size is its size in bytes, for the footer's backward size.
[[nodiscard]] Result index_decode(Input& in, const BlockTally& blocks, size_t* index_size);

} // namespace tarvo::xz
