// LZMA2 chunk framing.
//
// Control byte:
//   0x00       end of data
//   0x01       stored chunk, dictionary reset
//   0x02       stored chunk
//   0x03-0x7F  invalid
//   0x80-0xFF  LZMA chunk; bits 5-6 say what is reset first
//              (0 nothing, 1 state, 2 state and new properties,
//              3 all of that and the dictionary), bits 0-4 are bits
//              16-20 of the uncompressed size minus one.
// An LZMA chunk goes on with the uncompressed size minus one (16 bits, big
// endian), the compressed size minus one (16 bits) and, when properties
// are new, the properties byte. A stored chunk has only its size minus one.

#include "lzma2.h"

namespace tarvo::xz {

namespace {

constexpr u8 control_end = 0x00;
constexpr u8 control_stored_reset = 0x01;
constexpr u8 control_stored = 0x02;
constexpr u8 control_lzma = 0x80;
constexpr u8 control_lzma_dict_reset = 0xE0;

enum class LzmaReset : unsigned { none, state, props, dict };

struct ChunkHeader {
	u8 control;
	LzmaReset reset;
	size_t uncompressed;
	size_t compressed; // LZMA chunks only
	u8 props;          // when reset >= props
};

u32 get_be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }

// Reads the chunk header at in[*pos]; buf_error if the input ends first.
Result read_chunk_header(const u8* in, size_t in_size, size_t* pos, ChunkHeader* h)
{
	const u8* p = in + *pos;
	size_t left = in_size - *pos;
	h->control = p[0];
	if (h->control < control_lzma) {
		if (left < 3)
			return Result::buf_error;
		h->uncompressed = get_be16(p + 1) + 1;
		*pos += 3;
		return Result::stream_end;
	}
	h->reset = LzmaReset((h->control >> 5) & 3);
	size_t size = h->reset >= LzmaReset::props ? 6 : 5;
	if (left < size)
		return Result::buf_error;
	h->uncompressed = (size_t(h->control & 0x1F) << 16) + get_be16(p + 1) + 1;
	h->compressed = get_be16(p + 3) + 1;
	h->props = h->reset >= LzmaReset::props ? p[5] : 0;
	*pos += size;
	return Result::stream_end;
}

// Applies the resets an LZMA chunk asks for. Properties must have come
// with this chunk or an earlier one since the last dictionary reset.
Result lzma_chunk_resets(Lzma2Decoder& d, const ChunkHeader& h)
{
	if (h.reset >= LzmaReset::props) {
		if (!lzma_props_decode(h.props, &d.lzma.props))
			return Result::data_error;
		d.need_props = false;
	} else if (d.need_props) {
		return Result::data_error;
	}
	if (h.reset >= LzmaReset::state)
		lzma_reset(d.lzma);
	return Result::stream_end;
}

Result decode_chunk(Lzma2Decoder& d, Dict& dict, const u8* in, size_t in_size, size_t* pos)
{
	ChunkHeader h = {};
	Result r = read_chunk_header(in, in_size, pos, &h);
	if (r != Result::stream_end)
		return r;

	if (h.control >= control_lzma_dict_reset || h.control == control_stored_reset) {
		dict.reset();
		d.need_dict_reset = false;
		// A new dictionary takes new properties before LZMA data.
		d.need_props = true;
	} else if (d.need_dict_reset) {
		return Result::data_error;
	}
	if (h.control > control_stored && h.control < control_lzma)
		return Result::data_error;
	if (h.uncompressed > dict.room())
		return Result::buf_error;

	if (h.control <= control_stored) {
		if (h.uncompressed > in_size - *pos)
			return Result::buf_error;
		__builtin_memcpy(dict.buf + dict.pos, in + *pos, h.uncompressed);
		dict.pos += h.uncompressed;
		*pos += h.uncompressed;
		return Result::stream_end;
	}

	r = lzma_chunk_resets(d, h);
	if (r != Result::stream_end)
		return r;
	if (h.compressed > in_size - *pos)
		return Result::buf_error;
	r = lzma_decode_chunk(d.lzma, dict, in + *pos, h.compressed, h.uncompressed);
	*pos += h.compressed;
	return r;
}

} // namespace

bool lzma2_dict_byte_valid(u8 byte)
{
	return byte <= 40; // 40 is 4 GiB - 1; the top bits are reserved
}

Result lzma2_decode(Lzma2Decoder& d, Dict& dict, const u8* in, size_t in_size, size_t* in_used)
{
	d.need_dict_reset = true;
	d.need_props = true;
	size_t pos = 0;
	Result r = Result::stream_end;
	for (;;) {
		if (pos >= in_size) {
			r = Result::buf_error;
			break;
		}
		if (in[pos] == control_end) {
			++pos;
			break;
		}
		r = decode_chunk(d, dict, in, in_size, &pos);
		if (r != Result::stream_end)
			break;
	}
	*in_used = pos;
	return r;
}

} // namespace tarvo::xz
