// Input and output plumbing shared by the whole-buffer decoders.
#pragma once

#include <tarvo/decompress.h>

namespace tarvo::decompress_detail {

// The input of one decode: the caller's buffer, or a buffer refilled
// through io.fill. `taken` counts the bytes the stream used so far.
struct input {
	const decompress_io* io;
	const u8* buf;
	size_t len;
	size_t pos;
	size_t taken;
	u8* owned;

	// false: allocation failed (the caller reports its own message).
	bool open(const decompress_io& dio, const u8* in, size_t in_len, size_t fill_size);
	void close();
	// Makes at least one byte available; false at the end or on a fill
	// failure (`fill_failed` tells which).
	bool more();
	bool fill_failed;
	size_t avail() const { return len - pos; }
	const u8* cursor() const { return buf + pos; }
	void take(size_t n)
	{
		pos += n;
		taken += n;
	}
};

// The output window: the caller's, or one allocated here.
struct output {
	const decompress_io* io;
	u8* win;
	size_t size;
	size_t used;
	bool owned;

	bool open(const decompress_io& dio, size_t win_size);
	void close();
	// Hands the window's bytes to flush; false when flush took fewer.
	bool drain();
	size_t room() const { return size - used; }
};

void report(const decompress_io& io, const char* msg);

// Large working tables: vmalloc in the image, the C heap on the host.
void* big_alloc(size_t size);
void big_free(void* p);

} // namespace tarvo::decompress_detail
