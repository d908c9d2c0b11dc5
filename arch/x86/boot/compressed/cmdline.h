// The boot image's view of the command line: the library's option scanner
// over the line that boot_params names.
//
// The line is addressed by its physical address and read a byte at a time
// through cmdline_fetch(), which each world of the boot image provides: the
// decompressor reads identity-mapped memory, the real-mode setup reads
// through a segment register.
#pragma once

#include <tarvo/boot_cmdline.h>

namespace tarvo::boot {

// Seams provided by each world.
u8 cmdline_fetch(unsigned long addr);
unsigned long boot_cmdline_addr();

// The scan stops at a NUL or 64 KiB past the line's 16-byte-aligned start
// (the reach of one real-mode segment).
inline cmdline_reader boot_cmdline_reader(unsigned long cmdline)
{
	return {cmdline_fetch, cmdline, (cmdline & ~15UL) + 0x10000};
}

inline int find_option_value_at(unsigned long cmdline, const char* option, char* buf, int size)
{
	return cmdline_scan_value(boot_cmdline_reader(cmdline), option, buf, size);
}

inline int find_option_word_at(unsigned long cmdline, const char* option)
{
	return cmdline_scan_word(boot_cmdline_reader(cmdline), option);
}

inline int find_option_value(const char* option, char* buf, int size)
{
	return find_option_value_at(boot_cmdline_addr(), option, buf, size);
}

inline int find_option_word(const char* option)
{
	return find_option_word_at(boot_cmdline_addr(), option);
}

} // namespace tarvo::boot
