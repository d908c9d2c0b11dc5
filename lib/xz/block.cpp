// Blocks: header, LZMA2 data (with the x86 filter undone afterwards),
// padding and check.
//
// Block header:
//   size byte      header size / 4 - 1 (0 would be the index indicator)
//   flags          bits 0-1 filter count - 1, bit 6 compressed size
//                  present, bit 7 uncompressed size present, others reserved
//   sizes          VLIs, when present
//   filter flags   per filter: id (VLI), property size (VLI), properties
//   padding        zeros up to the CRC32 of the header

#include "bcj_x86.h"
#include "crc.h"
#include "stream.h"

namespace tarvo::xz {

namespace {

constexpr u8 flag_filter_count = 0x03;
constexpr u8 flag_reserved = 0x3C;
constexpr u8 flag_compressed_size = 0x40;
constexpr u8 flag_uncompressed_size = 0x80;

constexpr u64 filter_x86 = 0x04;
constexpr u64 filter_lzma2 = 0x21;

constexpr u64 size_unknown = ~u64(0);

struct BlockHeader {
	size_t size;      // bytes, CRC included
	u64 compressed;   // or size_unknown
	u64 uncompressed; // or size_unknown
	bool x86;         // x86 filter in front of LZMA2
	u32 x86_start;    // its start offset
};

// A field that runs past the header (whose CRC was right) is corrupt data.
Result vli_field(const u8* buf, size_t end, size_t* pos, u64* value)
{
	return vli_decode(buf, end, pos, value) == VliStatus::ok ? ok : Result::data_error;
}

Result x86_props(const u8* props, u64 size, BlockHeader* h)
{
	if (size != 0 && size != 4)
		return Result::options_error;
	h->x86 = true;
	h->x86_start = size == 4 ? get_le32(props) : 0;
	return ok;
}

Result lzma2_props(const u8* props, u64 size)
{
	if (size != 1 || !lzma2_dict_byte_valid(props[0]))
		return Result::options_error;
	return ok;
}

// The supported chains: LZMA2, or x86 then LZMA2.
Result filter_flags(const u8* buf, size_t end, size_t* pos, unsigned count, BlockHeader* h)
{
	if (count > 2)
		return Result::options_error;
	for (unsigned i = 0; i < count; ++i) {
		u64 id, size;
		Result r = vli_field(buf, end, pos, &id);
		if (r == ok)
			r = vli_field(buf, end, pos, &size);
		if (r != ok)
			return r;
		if (size > end - *pos)
			return Result::data_error;
		const u8* props = buf + *pos;
		*pos += size;
		bool last = i == count - 1;
		if (!last && id == filter_x86)
			r = x86_props(props, size, h);
		else if (last && id == filter_lzma2)
			r = lzma2_props(props, size);
		else
			r = Result::options_error;
		if (r != ok)
			return r;
	}
	return ok;
}

Result block_header_decode(Input& in, BlockHeader* h)
{
	h->size = (size_t(in.here()[0]) + 1) * 4;
	if (h->size > in.left())
		return Result::buf_error;
	const u8* buf = in.here();
	const size_t end = h->size - 4; // the CRC32 follows
	if (crc32(buf, end, 0) != get_le32(buf + end))
		return Result::data_error;

	u8 flags = buf[1];
	if (flags & flag_reserved)
		return Result::options_error;
	size_t pos = 2;
	h->compressed = size_unknown;
	h->uncompressed = size_unknown;
	h->x86 = false;
	Result r = ok;
	if (flags & flag_compressed_size)
		r = vli_field(buf, end, &pos, &h->compressed);
	if (r == ok && (flags & flag_uncompressed_size))
		r = vli_field(buf, end, &pos, &h->uncompressed);
	if (r == ok)
		r = filter_flags(buf, end, &pos, (flags & flag_filter_count) + 1, h);
	if (r != ok)
		return r;
	// Non-zero padding may mean a later format revision's fields.
	for (; pos < end; ++pos)
		if (buf[pos] != 0)
			return Result::options_error;
	in.pos += h->size;
	return ok;
}

// Compressed data is padded with zeros to a multiple of four bytes (the
// header already is one).
Result skip_padding(Input& in, size_t compressed)
{
	for (size_t n = (0 - compressed) & 3; n > 0; --n) {
		if (in.left() == 0)
			return Result::buf_error;
		if (in.buf[in.pos++] != 0)
			return Result::data_error;
	}
	return ok;
}

Result verify_check(Input& in, Check check, const u8* data, size_t size)
{
	size_t n = check_size(check);
	if (in.left() < n)
		return Result::buf_error;
	const u8* stored = in.here();
	in.pos += n;
	if (check == Check::crc32 && crc32(data, size, 0) != get_le32(stored))
		return Result::data_error;
	if (check == Check::crc64 && crc64(data, size, 0) != get_le64(stored))
		return Result::data_error;
	return ok;
}

} // namespace

size_t check_size(Check check)
{
	if (check == Check::crc32)
		return 4;
	if (check == Check::crc64)
		return 8;
	return 0;
}

Result block_decode(DecoderState& s, Input& in, Dict& dict, Check check, BlockTally* tally)
{
	BlockHeader h;
	Result r = block_header_decode(in, &h);
	if (r != ok)
		return r;

	const size_t out_start = dict.pos;
	size_t compressed;
	r = lzma2_decode(s.lzma2, dict, in.here(), in.left(), &compressed);
	in.pos += compressed;
	if (r != ok)
		return r;
	const size_t uncompressed = dict.pos - out_start;
	if ((h.compressed != size_unknown && h.compressed != compressed) ||
	    (h.uncompressed != size_unknown && h.uncompressed != uncompressed))
		return Result::data_error;

	// The filter runs over the finished block: LZMA2 matches refer to
	// the unfiltered bytes, so converting earlier would corrupt them.
	if (h.x86)
		bcj_x86_decode(dict.buf + out_start, uncompressed, h.x86_start);

	r = skip_padding(in, compressed);
	if (r == ok)
		r = verify_check(in, check, dict.buf + out_start, uncompressed);
	if (r == ok)
		tally_add(tally, h.size + compressed + check_size(check), uncompressed);
	return r;
}

} // namespace tarvo::xz
