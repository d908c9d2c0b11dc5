// Whole-buffer decoders of compressed archives (gzip, bzip2, XZ), as the
// initial RAM file system unpacker uses them.
//
// A decoder reads its input from `in` (all of it there when `io.fill` is
// null; otherwise `in` may be null and the decoder pulls input through
// fill) and hands the decoded bytes to `io.flush` in chunks; flush returns
// how many bytes it accepted, and fewer than offered stops the decoder.
// When `io.out` is given it is the output window (of `io.out_len` bytes)
// instead of one the decoder allocates. Errors are reported once, as a
// fixed text, through `io.error`. *consumed receives the input bytes the
// stream took (header to trailer), so data after the stream stay for the
// caller. The result is 0 or a negative error number.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct decompress_io {
	// More input into buf (at most len bytes): the count, 0 at the end,
	// negative on failure. Null: the whole input is in the buffer.
	long (*fill)(void* ctx, void* buf, size_t len);
	// Takes decoded bytes; returns how many it accepted.
	long (*flush)(void* ctx, const void* buf, size_t len);
	// Receives the one fixed message of a failure.
	void (*error)(void* ctx, const char* msg);
	void* ctx;
	u8* out;
	size_t out_len;
};

using decompress_fn = int (*)(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed);

int gunzip(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed);
int bunzip2(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed);
int unxz(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed);

// The decoder of a compressed archive, by its first two bytes. *name gets
// the format's name when the bytes are known (also for formats this build
// cannot decode, whose decoder is null); both are null for unknown bytes
// and for fewer than two.
decompress_fn decoder_lookup(const u8* in, size_t len, const char** name);

} // namespace tarvo
