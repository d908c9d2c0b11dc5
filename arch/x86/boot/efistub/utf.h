// UTF-16 and UTF-8 conversion steps shared by the formatter, the console
// output and the load-option conversion.
#pragma once

#include <tarvo/types.h>

namespace tarvo::efi {

inline bool is_high_surrogate(u32 c) { return c >= 0xd800 && c < 0xdc00; }
inline bool is_low_surrogate(u32 c) { return c >= 0xdc00 && c < 0xe000; }

// The next code point of a UTF-16 string; a high surrogate followed by a
// low one forms one character, a lone surrogate stands for itself.
inline u32 utf16_next(const char16_t** p)
{
	u32 c = *(*p)++;
	if (is_high_surrogate(c) && is_low_surrogate(**p))
		c = 0x10000 + ((c - 0xd800) << 10) + (*(*p)++ - 0xdc00);
	return c;
}

inline int utf8_length(u32 c)
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline int utf8_encode(u32 c, char* out)
{
	int n = utf8_length(c);
	if (n == 1) {
		out[0] = static_cast<char>(c);
		return 1;
	}
	static constexpr u8 lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
	for (int i = n - 1; i > 0; i--) {
		out[i] = static_cast<char>(0x80 | (c & 0x3f));
		c >>= 6;
	}
	out[0] = static_cast<char>(lead[n] | c);
	return n;
}

// The next code point of UTF-8 text. A lead byte without its continuation
// bytes, an overlong form, a surrogate or a value above 0x10ffff yields the
// lead byte by itself.
inline u32 utf8_next(const char** p)
{
	const u8* s = reinterpret_cast<const u8*>(*p);
	u32 c = s[0];
	int extra = c >= 0xf0 && c < 0xf8 ? 3 : c >= 0xe0 && c < 0xf0 ? 2 : c >= 0xc0 && c < 0xe0 ? 1 : 0;
	if (extra) {
		u32 cp = c & (0x3f >> extra);
		int i = 1;
		for (; i <= extra && (s[i] & 0xc0) == 0x80; i++)
			cp = (cp << 6) | (s[i] & 0x3f);
		if (i > extra && cp <= 0x10ffff && !is_high_surrogate(cp) && !is_low_surrogate(cp) &&
		    utf8_length(cp) == extra + 1) {
			*p += extra + 1;
			return cp;
		}
	}
	*p += 1;
	return c;
}

} // namespace tarvo::efi
