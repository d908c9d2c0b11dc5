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

enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

// Prints the dump to the kernel log, one record per row.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
		    const void* buf, size_t len, bool ascii);

} // namespace tarvo
