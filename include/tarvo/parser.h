// Matching one option ("uid=%u", "mode=%o") against a table of patterns,
// capturing up to three arguments, and converting the captures.
//
// Patterns: literal characters; "%%" for one '%'; "%" with an optional
// decimal width (for s only) and one of s, d, u, o, x.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr int MAX_OPT_ARGS = 3;

// A table ends with an entry whose pattern is nullptr; its token is the
// "no match" result.
struct match_entry {
	int token;
	const char* pattern;
};

using match_table_t = const match_entry[];

// A capture: [from, to) inside the option string.
struct substring {
	char* from;
	char* to;
};

int match_token(char* s, const match_entry* table, substring args[]);
bool match_wildcard(const char* pattern, const char* str);
size_t match_strlcpy(char* dest, const substring* src, size_t size);
[[nodiscard]] char* match_strdup(const substring* s);
[[nodiscard]] int match_int(substring* s, int* result);
[[nodiscard]] int match_uint(substring* s, unsigned int* result);
[[nodiscard]] int match_u64(substring* s, u64* result);
[[nodiscard]] int match_octal(substring* s, int* result);
[[nodiscard]] int match_hex(substring* s, int* result);

} // namespace tarvo
