// Command-line scanner shared by the real-mode setup and the decompressor.
#include "cmdline.h"

namespace tarvo::boot {

namespace {

// Bytes at or below a blank separate words.
bool is_separator(u8 c) { return c <= ' '; }

// The scan stops at a NUL or 64 KiB past the line's 16-byte-aligned start
// (the reach of one real-mode segment).
unsigned long scan_limit(unsigned long cmdline) { return (cmdline & ~15UL) + 0x10000; }

enum class scan_state { word_start, word_compare, word_skip, value_copy };

} // namespace

int find_option_value_at(unsigned long cmdline, const char* option, char* buf, int size)
{
	if (!cmdline)
		return -1;

	const unsigned long limit = scan_limit(cmdline);
	scan_state state = scan_state::word_start;
	const char* opt = option;
	char* out = buf;
	int len = -1;

	for (unsigned long p = cmdline; p < limit; p++) {
		u8 c = cmdline_fetch(p);
		if (!c)
			break;
		switch (state) {
		case scan_state::word_start:
			if (is_separator(c))
				break;
			state = scan_state::word_compare;
			opt = option;
			[[fallthrough]];
		case scan_state::word_compare:
			if (c == '=' && !*opt) {
				// A later occurrence starts the copy afresh: the last one wins.
				len = 0;
				out = buf;
				state = scan_state::value_copy;
			} else if (is_separator(c)) {
				state = scan_state::word_start;
			} else if (c != static_cast<u8>(*opt++)) {
				state = scan_state::word_skip;
			}
			break;
		case scan_state::word_skip:
			if (is_separator(c))
				state = scan_state::word_start;
			break;
		case scan_state::value_copy:
			if (is_separator(c)) {
				state = scan_state::word_start;
			} else if (++len < size) {
				*out++ = static_cast<char>(c);
			}
			break;
		}
	}

	if (size)
		*out = '\0';
	return len;
}

int find_option_word_at(unsigned long cmdline, const char* option)
{
	if (!cmdline)
		return -1;

	const unsigned long limit = scan_limit(cmdline);
	scan_state state = scan_state::word_start;
	const char* opt = option;
	int word_pos = 0;

	for (unsigned long p = cmdline; p < limit; p++) {
		u8 c = cmdline_fetch(p);
		int pos = static_cast<int>(p - cmdline) + 1;
		switch (state) {
		case scan_state::word_start:
			if (!c)
				return 0;
			if (is_separator(c))
				break;
			state = scan_state::word_compare;
			opt = option;
			word_pos = pos;
			[[fallthrough]];
		case scan_state::word_compare:
			if (!*opt) {
				if (!c || is_separator(c))
					return word_pos;
				state = scan_state::word_skip;
			} else if (!c) {
				return 0;
			} else if (c != static_cast<u8>(*opt++)) {
				state = scan_state::word_skip;
			}
			break;
		case scan_state::word_skip:
			if (!c)
				return 0;
			if (is_separator(c))
				state = scan_state::word_start;
			break;
		case scan_state::value_copy:
			break;
		}
	}
	return 0;
}

} // namespace tarvo::boot
