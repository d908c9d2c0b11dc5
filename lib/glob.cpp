// Glob matching with backtracking to the last '*' only: a later '*' can
// always absorb what an earlier one would, so one restart point suffices.
#include <tarvo/glob.h>

namespace tarvo {

namespace {

// The string side: characters at or beyond `len` read as NUL.
struct text {
	const char* s;
	size_t len;
	unsigned char at(size_t i) const { return i < len ? static_cast<unsigned char>(s[i]) : 0; }
};

// Matches c against the class starting after '[' (and '!'); returns the
// pattern position after ']' or nullptr when the class is unterminated.
const char* match_class(const char* pat, unsigned char c, bool* matched)
{
	bool match = false;
	unsigned char a = static_cast<unsigned char>(*pat++);
	// The first character is always a member, even ']'.
	do {
		unsigned char b = a;
		if (a == '\0')
			return nullptr;
		if (pat[0] == '-' && pat[1] != ']') {
			b = static_cast<unsigned char>(pat[1]);
			if (b == '\0')
				return nullptr;
			pat += 2;
		}
		match |= (a <= c && c <= b);
		a = static_cast<unsigned char>(*pat++);
	} while (a != ']');
	*matched = match;
	return pat;
}

bool glob_text(const char* pat, text str)
{
	const char* back_pat = nullptr;
	size_t back_str = 0;
	size_t si = 0;

	for (;;) {
		unsigned char c = str.at(si++);
		unsigned char d = static_cast<unsigned char>(*pat++);

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --si; // the star may match nothing
			break;
		case '[': {
			bool inverted = (*pat == '!');
			bool matched = false;
			const char* after = match_class(pat + inverted, c, &matched);
			if (!after)
				goto literal; // an unterminated class is a literal '['
			if (c == '\0' || matched == inverted)
				goto backtrack;
			pat = after;
			break;
		}
		case '\\':
			d = static_cast<unsigned char>(*pat);
			if (d != '\0')
				pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			// Try again with the last '*' matching one more character.
			pat = back_pat;
			si = ++back_str;
			break;
		}
	}
}

} // namespace

bool glob_match(const char* pat, const char* str)
{
	return glob_text(pat, text{str, ~static_cast<size_t>(0)});
}

bool glob_match_len(const char* pat, const char* str, size_t len)
{
	return glob_text(pat, text{str, len});
}

} // namespace tarvo
