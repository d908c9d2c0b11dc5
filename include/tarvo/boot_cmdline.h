// Finding options in the raw boot command line, before any parameter parser
// can run. One scanner serves the kernel's early code, the decompressor and
// the real-mode setup; each reads the line its own way.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// A command line read a byte at a time through fetch, from start until a NUL
// or limit (exclusive): the real-mode setup reads through a segment register,
// the decompressor and the kernel read memory.
struct cmdline_reader {
	u8 (*fetch)(unsigned long addr);
	unsigned long start;
	unsigned long limit;
};

// Words are separated by any byte of 0x20 or less. The value of the last
// `option=value` word: its full length, with at most size - 1 bytes and a NUL
// stored (nothing stored when size is 0); -1 when the option never occurs
// with '=' or there is no line (start 0).
int cmdline_scan_value(const cmdline_reader& line, const char* option, char* buf, int size);

// 1-based position of the first word equal to option; 0 when there is none
// or the limit is reached first; -1 when there is no line (start 0).
int cmdline_scan_word(const cmdline_reader& line, const char* option);

// The kernel's forms: a line in memory, of at most 2048 bytes.
int boot_cmdline_get_option(const char* cmdline, const char* option, char* buffer, int bufsize);
bool boot_cmdline_has_word(const char* cmdline, const char* word);

} // namespace tarvo
