// Scanner for options on the kernel command line.
//
// The line is addressed by its physical address and read a byte at a time
// through cmdline_fetch(), which each world of the boot image provides: the
// decompressor reads identity-mapped memory, the real-mode setup reads
// through a segment register.
#pragma once

#include <tarvo/types.h>

namespace tarvo::boot {

// Seams provided by each world.
u8 cmdline_fetch(unsigned long addr);
unsigned long boot_cmdline_addr();

// Value of the last "option=value" (up to size - 1 bytes stored, NUL-terminated
// when size is non-zero). Returns the value's full length, or -1 when the
// option never occurs with "=" or there is no command line.
int find_option_value_at(unsigned long cmdline, const char* option, char* buf, int size);

// 1-based position of the first word equal to option; 0 when there is none;
// -1 when there is no command line.
int find_option_word_at(unsigned long cmdline, const char* option);

inline int find_option_value(const char* option, char* buf, int size)
{
	return find_option_value_at(boot_cmdline_addr(), option, buf, size);
}

inline int find_option_word(const char* option)
{
	return find_option_word_at(boot_cmdline_addr(), option);
}

} // namespace tarvo::boot
