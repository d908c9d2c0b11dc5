// Stream header and footer, and the single-call entry point.

#include "crc.h"
#include "stream.h"

namespace tarvo::xz {

namespace {

constexpr u8 header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 footer_magic[2] = {'Y', 'Z'};

// Stream flags: a zero byte, then the check type in the low nibble of the
// second byte. Everything else is reserved. Kept as a copy: in the boot
// image the output overwrites input already read, the header included.
struct StreamFlags {
	u8 bytes[2];
	Check check;
};

Result stream_flags(const u8* bytes, StreamFlags* flags)
{
	if (bytes[0] != 0 || (bytes[1] & 0xF0))
		return Result::options_error;
	u8 type = bytes[1];
	if (type != u8(Check::none) && type != u8(Check::crc32) && type != u8(Check::crc64))
		return Result::options_error;
	flags->bytes[0] = bytes[0];
	flags->bytes[1] = bytes[1];
	flags->check = Check(type);
	return ok;
}

Result stream_header(Input& in, StreamFlags* flags)
{
	size_t n = in.left() < sizeof(header_magic) ? in.left() : sizeof(header_magic);
	for (size_t i = 0; i < n; ++i)
		if (in.buf[i] != header_magic[i])
			return Result::format_error;
	if (in.left() < stream_header_size)
		return Result::buf_error;
	const u8* bytes = in.buf + sizeof(header_magic);
	if (crc32(bytes, 2, 0) != get_le32(bytes + 2))
		return Result::data_error;
	Result r = stream_flags(bytes, flags);
	if (r == ok)
		in.pos = stream_header_size;
	return r;
}

// The footer repeats the flags and gives the index size, so that the
// stream can also be read from its end; both must agree with what came.
Result stream_footer(Input& in, const StreamFlags& flags, size_t index_size)
{
	if (in.left() < stream_footer_size)
		return Result::buf_error;
	const u8* f = in.here();
	if (f[10] != footer_magic[0] || f[11] != footer_magic[1])
		return Result::data_error;
	if (crc32(f + 4, 6, 0) != get_le32(f))
		return Result::data_error;
	u64 backward_size = (u64(get_le32(f + 4)) + 1) * 4;
	if (backward_size != index_size || f[8] != flags.bytes[0] || f[9] != flags.bytes[1])
		return Result::data_error;
	in.pos += stream_footer_size;
	return ok;
}

Result decode_stream(DecoderState& s, Input& in, Dict& dict)
{
	StreamFlags flags;
	Result r = stream_header(in, &flags);
	if (r != ok)
		return r;

	BlockTally blocks = {};
	for (;;) {
		if (in.left() == 0)
			return Result::buf_error;
		if (in.here()[0] == 0) // index indicator
			break;
		r = block_decode(s, in, dict, flags.check, &blocks);
		if (r != ok)
			return r;
	}

	size_t index_size;
	r = index_decode(in, blocks, &index_size);
	if (r != ok)
		return r;
	return stream_footer(in, flags, index_size);
}

} // namespace

Result decode_single(const u8* in, size_t in_len, size_t* in_used, u8* out, size_t out_len,
		     size_t* out_used, const Allocator& alloc)
{
	*in_used = 0;
	*out_used = 0;
	auto* s = static_cast<DecoderState*>(alloc.alloc(sizeof(DecoderState), alloc.ctx));
	if (!s)
		return Result::mem_error;

	Input input = {in, in_len, 0};
	Dict dict = {out, out_len, 0, 0};
	Result r = decode_stream(*s, input, dict);
	*in_used = input.pos;
	*out_used = dict.pos;
	alloc.free(s, alloc.ctx);
	return r;
}

} // namespace tarvo::xz
