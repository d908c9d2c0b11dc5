// Hexadecimal conversion and hex dumps.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

// 0-15, or -1 for a character that is not a hexadecimal digit.
int hex_to_bin(unsigned char ch);
// Two lower-case digits per byte, no terminator; returns the end.
char* bin2hex(char* dst, const void* src, size_t count);
// Reads 2 * count digits; -EINVAL at the first non-digit.
[[nodiscard]] int hex2bin(u8* dst, const char* src, size_t count);

// One dump line of at most rowsize (16 or 32) bytes. Returns the characters
// written, or on overflow the length the whole line needs.
int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf, size_t linebuflen,
		       bool ascii);

// Formats len bytes row by row (a row size other than 16 or 32 becomes 16)
// and calls fn(offset, row address, line) for each; stops at the first
// non-zero result and returns it.
template <typename Fn>
int for_each_hex_dump_row(const void* buf, size_t len, int rowsize, int groupsize, bool ascii, Fn fn)
{
	auto* ptr = static_cast<const u8*>(buf);
	char linebuf[32 * 3 + 2 + 32 + 1];
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	size_t row = static_cast<size_t>(rowsize);
	for (size_t i = 0; i < len; i += row) {
		hex_dump_to_buffer(ptr + i, len - i < row ? len - i : row, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		if (int ret = fn(i, ptr + i, linebuf))
			return ret;
	}
	return 0;
}

enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

// Prints the dump to the kernel log, one record per row.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
		    const void* buf, size_t len, bool ascii);

} // namespace tarvo
