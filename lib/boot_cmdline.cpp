// Finding an option in the raw boot command line. Freestanding: the boot
// image builds this file into its real-mode setup and its decompressor.
#include <tarvo/boot_cmdline.h>

namespace tarvo {

namespace {

constexpr int boot_cmdline_size = 2048;

inline bool is_separator(u8 c) { return c <= ' '; }

enum class scan_state { word_start, comparing, skipping, copying };

u8 fetch_memory(unsigned long addr) { return *reinterpret_cast<const u8*>(addr); }

} // namespace

int cmdline_scan_value(const cmdline_reader& line, const char* option, char* buf, int size)
{
	if (!line.start)
		return -1;

	scan_state state = scan_state::word_start;
	const char* opt = option;
	char* out = buf;
	int len = -1;

	for (unsigned long p = line.start; p < line.limit; p++) {
		u8 c = line.fetch(p);
		if (!c)
			break;
		switch (state) {
		case scan_state::word_start:
			if (is_separator(c))
				break;
			state = scan_state::comparing;
			opt = option;
			[[fallthrough]];
		case scan_state::comparing:
			if (c == '=' && !*opt) {
				// A later occurrence starts the copy afresh: the last one wins.
				len = 0;
				out = buf;
				state = scan_state::copying;
			} else if (is_separator(c)) {
				state = scan_state::word_start;
			} else if (c != static_cast<u8>(*opt++)) {
				state = scan_state::skipping;
			}
			break;
		case scan_state::skipping:
			if (is_separator(c))
				state = scan_state::word_start;
			break;
		case scan_state::copying:
			if (is_separator(c))
				state = scan_state::word_start;
			else if (++len < size)
				*out++ = static_cast<char>(c);
			break;
		}
	}

	if (size)
		*out = '\0';
	return len;
}

int cmdline_scan_word(const cmdline_reader& line, const char* option)
{
	if (!line.start)
		return -1;

	scan_state state = scan_state::word_start;
	const char* opt = option;
	int word_pos = 0;

	for (unsigned long p = line.start; p < line.limit; p++) {
		u8 c = line.fetch(p);
		int pos = static_cast<int>(p - line.start) + 1;
		switch (state) {
		case scan_state::word_start:
			if (!c)
				return 0;
			if (is_separator(c))
				break;
			state = scan_state::comparing;
			opt = option;
			word_pos = pos;
			[[fallthrough]];
		case scan_state::comparing:
			if (!*opt) {
				if (is_separator(c)) // the NUL included
					return word_pos;
				state = scan_state::skipping;
			} else if (!c) {
				return 0;
			} else if (c != static_cast<u8>(*opt++)) {
				state = scan_state::skipping;
			}
			break;
		case scan_state::skipping:
			if (!c)
				return 0;
			if (is_separator(c))
				state = scan_state::word_start;
			break;
		case scan_state::copying:
			break;
		}
	}
	return 0;
}

static cmdline_reader memory_reader(const char* cmdline)
{
	const unsigned long start = reinterpret_cast<unsigned long>(cmdline);
	return {fetch_memory, start, start + boot_cmdline_size};
}

int boot_cmdline_get_option(const char* cmdline, const char* option, char* buffer, int bufsize)
{
	return cmdline_scan_value(memory_reader(cmdline), option, buffer, bufsize);
}

bool boot_cmdline_has_word(const char* cmdline, const char* word)
{
	return cmdline_scan_word(memory_reader(cmdline), word) > 0;
}

} // namespace tarvo
