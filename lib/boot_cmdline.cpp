// Finding an option's value in the raw boot command line, before the
// general parameter parser can run.
#include <tarvo/cmdline.h>

namespace tarvo {

namespace {
constexpr int boot_cmdline_size = 2048;

// Words are separated by any byte of 0x20 or less.
inline bool is_separator(char c) { return static_cast<unsigned char>(c) <= ' '; }
} // namespace

int boot_cmdline_get_option(const char* cmdline, const char* option, char* buffer, int bufsize)
{
	enum class state { word_start, comparing, skipping, copying };

	if (!cmdline)
		return -1;

	const char* opptr = nullptr;
	char* bufptr = buffer;
	int len = -1;
	state st = state::word_start;

	for (int pos = 0; pos < boot_cmdline_size; pos++) {
		char c = cmdline[pos];
		if (!c)
			break;
		switch (st) {
		case state::word_start:
			if (is_separator(c))
				break;
			st = state::comparing;
			opptr = option;
			[[fallthrough]];
		case state::comparing:
			if (!*opptr) {
				if (c == '=') {
					// A later occurrence overwrites an earlier one.
					bufptr = buffer;
					len = 0;
					st = state::copying;
				} else {
					st = is_separator(c) ? state::word_start : state::skipping;
				}
			} else if (c == *opptr++) {
				// keep comparing
			} else {
				st = is_separator(c) ? state::word_start : state::skipping;
			}
			break;
		case state::skipping:
			if (is_separator(c))
				st = state::word_start;
			break;
		case state::copying:
			if (is_separator(c)) {
				st = state::word_start;
			} else {
				if (++len < bufsize)
					*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize)
		*bufptr = '\0';
	return len;
}

} // namespace tarvo
