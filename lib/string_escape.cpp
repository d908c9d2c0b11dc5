// Escaping and unescaping of byte strings.
#include <tarvo/ctype.h>
#include <tarvo/hexdump.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

bool isodigit(char c) { return c >= '0' && c <= '7'; }

// A backslash and a letter from `from` stand for the character at the same
// place in `to`.
bool unescape_pair(const char** src, char** dst, const char* from, const char* to)
{
	const char* hit = **src ? strchr(from, **src) : nullptr;
	if (!hit)
		return false;
	*(*dst)++ = to[hit - from];
	(*src)++;
	return true;
}

bool unescape_space(const char** src, char** dst) { return unescape_pair(src, dst, "fnrtv", "\f\n\r\t\v"); }

bool unescape_special(const char** src, char** dst) { return unescape_pair(src, dst, "\"\\ae", "\"\\\a\x1b"); }

// At most three digits, the third only while the value stays below 256.
bool unescape_octal(const char** src, char** dst)
{
	const char* p = *src;
	if (!isodigit(*p))
		return false;
	u8 num = *p++ & 7;
	while (num < 32 && isodigit(*p) && p - *src < 3) {
		num = static_cast<u8>(num << 3);
		num = static_cast<u8>(num + (*p++ & 7));
	}
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

bool unescape_hex(const char** src, char** dst)
{
	const char* p = *src;
	if (*p++ != 'x')
		return false;
	int digit = hex_to_bin(static_cast<unsigned char>(*p++));
	if (digit < 0)
		return false;
	int num = digit;
	digit = hex_to_bin(static_cast<unsigned char>(*p));
	if (digit >= 0) {
		p++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

} // namespace

int string_unescape(const char* src, char* dst, size_t size, unsigned int flags)
{
	char* out = dst;
	if (!size)
		size = SIZE_MAX;
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if (flags & UNESCAPE_SPACE && unescape_space(&src, &out))
				continue;
			if (flags & UNESCAPE_OCTAL && unescape_octal(&src, &out))
				continue;
			if (flags & UNESCAPE_HEX && unescape_hex(&src, &out))
				continue;
			if (flags & UNESCAPE_SPECIAL && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return static_cast<int>(out - dst);
}

namespace {

// The escape writers count every character and store only before end.
struct escape_out {
	char* p;
	char* end;

	void put(char c)
	{
		if (p < end)
			*p = c;
		p++;
	}
};

// A character of `from` is written as a backslash and the letter at the
// same place in `to`.
bool escape_pair(unsigned char c, escape_out& o, const char* from, const char* to)
{
	const char* hit = c ? strchr(from, c) : nullptr;
	if (!hit)
		return false;
	o.put('\\');
	o.put(to[hit - from]);
	return true;
}

bool escape_space(unsigned char c, escape_out& o) { return escape_pair(c, o, "\n\r\t\v\f", "nrtvf"); }

bool escape_special(unsigned char c, escape_out& o) { return escape_pair(c, o, "\\\a\x1b\"", "\\ae\""); }

bool escape_null(unsigned char c, escape_out& o)
{
	if (c)
		return false;
	o.put('\\');
	o.put('0');
	return true;
}

void escape_octal(unsigned char c, escape_out& o)
{
	o.put('\\');
	o.put(static_cast<char>('0' + ((c >> 6) & 07)));
	o.put(static_cast<char>('0' + ((c >> 3) & 07)));
	o.put(static_cast<char>('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out& o)
{
	o.put('\\');
	o.put('x');
	o.put("0123456789abcdef"[c >> 4]);
	o.put("0123456789abcdef"[c & 0xf]);
}

} // namespace

int string_escape_mem(const void* src, size_t isz, char* dst, size_t osz, unsigned int flags, const char* only)
{
	auto* s = static_cast<const unsigned char*>(src);
	escape_out o{dst, dst + osz};
	bool is_dict = only && *only;
	bool is_append = flags & ESCAPE_APPEND;

	while (isz--) {
		unsigned char c = *s++;
		bool in_dict = is_dict && strchr(only, c);

		// Characters passed through unchanged; under append mode the
		// dictionary's characters are always escaped.
		if (!(is_append || in_dict) && is_dict) {
			o.put(static_cast<char>(c));
			continue;
		}
		bool may_pass = !(is_append && in_dict);
		if (may_pass && ((flags & ESCAPE_NAP && isascii(c) && isprint(c)) ||
				 (flags & ESCAPE_NP && isprint(c)) || (flags & ESCAPE_NA && isascii(c)))) {
			o.put(static_cast<char>(c));
			continue;
		}

		if (flags & ESCAPE_SPACE && escape_space(c, o))
			continue;
		if (flags & ESCAPE_SPECIAL && escape_special(c, o))
			continue;
		if (flags & ESCAPE_NULL && escape_null(c, o))
			continue;
		if (flags & ESCAPE_OCTAL) {
			escape_octal(c, o);
			continue;
		}
		if (flags & ESCAPE_HEX) {
			escape_hex(c, o);
			continue;
		}
		o.put(static_cast<char>(c));
	}
	return static_cast<int>(o.p - dst);
}

} // namespace tarvo
