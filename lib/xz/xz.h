// XZ decoder: one complete .xz stream (stream header, blocks, index,
// footer) decoded in a single call.
//
// Single-call mode: all input and the whole output buffer are present at
// once, so the output buffer doubles as the LZMA2 dictionary and no window
// is allocated. The rest of the decoder's state (about 29 KiB) comes from
// the caller's allocator in one block, which suits a small bump heap.
//
// Supported: LZMA2, alone or behind the x86 branch filter; checks none,
// CRC32 and CRC64, all verified. The decoder stops at the end of the
// stream: bytes after the footer are left alone and not counted in
// *in_used.
//
// crc32_table_init() must have run once before the first decode.
#pragma once

#include <tarvo/types.h>

namespace tarvo::xz {

enum class Result {
	stream_end,    // the whole stream decoded and verified
	mem_error,     // the allocator refused the decoder's state
	format_error,  // not an .xz stream (wrong magic bytes)
	options_error, // settings this decoder does not support
	data_error,    // corrupt data: a CRC, size or coding error
	buf_error,     // input truncated or output buffer too small
};

struct Allocator {
	void* (*alloc)(size_t size, void* ctx);
	void (*free)(void* ptr, void* ctx);
	void* ctx;
};

// Builds the CRC lookup tables (CRC-32, reflected 0xEDB88320, and the
// CRC-64 of the .xz check). Idempotent.
void crc32_table_init();

// Decodes the stream at in[0..in_len) into out[0..out_len). *in_used and
// *out_used report how far decoding got, also on failure.
[[nodiscard]] Result decode_single(const u8* in, size_t in_len, size_t* in_used,
				   u8* out, size_t out_len, size_t* out_used,
				   const Allocator& alloc);

} // namespace tarvo::xz
