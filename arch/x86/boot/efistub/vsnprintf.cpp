// The stub's bounded formatter: the C conversions it needs, with "%ls"
// writing UTF-16 text as UTF-8.
#include "stub.h"
#include "utf.h"

namespace tarvo::efi {

namespace {

struct sink {
	char* buf;
	u64 size;
	u64 pos;

	void put(char c)
	{
		if (pos + 1 < size)
			buf[pos] = c;
		pos++;
	}
	void pad(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
};

enum : unsigned { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

struct spec {
	unsigned flags;
	int width;
	int precision; // -1: none
	int length;    // -2 hh, -1 h, 0, 1 l, 2 ll
};

void put_number(sink& out, const spec& s, unsigned long long value, bool negative, unsigned base,
		bool upper)
{
	const char* digits = "0123456789ABCDEF";
	char tmp[24];
	int n = 0;
	bool zero_value = value == 0;
	while (value) {
		char d = digits[value % base];
		tmp[n++] = (!upper && d >= 'A') ? static_cast<char>(d + ('a' - 'A')) : d;
		value /= base;
	}
	int precision = s.precision < 0 ? 1 : s.precision;
	int zeros = precision > n ? precision - n : 0;

	char prefix[3] = {};
	int plen = 0;
	if (negative)
		prefix[plen++] = '-';
	else if (s.flags & F_PLUS)
		prefix[plen++] = '+';
	else if (s.flags & F_SPACE)
		prefix[plen++] = ' ';
	if (s.flags & F_ALT) {
		if (base == 8 && zeros == 0)
			zeros = 1; // the octal form starts with 0
		if (base == 16 && !zero_value) {
			prefix[plen++] = '0';
			prefix[plen++] = upper ? 'X' : 'x';
		}
	}
	int body = plen + zeros + n;
	int fill = s.width > body ? s.width - body : 0;
	if ((s.flags & F_ZERO) && !(s.flags & F_LEFT) && s.precision < 0) {
		zeros += fill;
		fill = 0;
	}
	if (!(s.flags & F_LEFT))
		out.pad(' ', fill);
	for (int i = 0; i < plen; i++)
		out.put(prefix[i]);
	out.pad('0', zeros);
	while (n)
		out.put(tmp[--n]);
	if (s.flags & F_LEFT)
		out.pad(' ', fill);
}

void put_string(sink& out, const spec& s, const char* str)
{
	if (!str)
		str = s.precision >= 0 && s.precision < 6 ? "" : "(null)";
	int len = 0;
	while (str[len] && (s.precision < 0 || len < s.precision))
		len++;
	int fill = s.width > len ? s.width - len : 0;
	if (!(s.flags & F_LEFT))
		out.pad(' ', fill);
	for (int i = 0; i < len; i++)
		out.put(str[i]);
	if (s.flags & F_LEFT)
		out.pad(' ', fill);
}

// UTF-16 to UTF-8; the precision bounds the bytes, whole characters only.
void put_wide_string(sink& out, const spec& s, const char16_t* str)
{
	if (!str) {
		put_string(out, s, nullptr);
		return;
	}
	u64 limit = s.precision < 0 ? ~0ULL : static_cast<u64>(s.precision);
	u64 len = 0;
	// Nothing past the limit is read: callers bound text that has no NUL.
	for (const char16_t* p = str; *p && len < limit;) {
		u32 c = utf16_next(&p);
		u64 n = utf8_length(c);
		if (len + n > limit)
			break;
		len += n;
	}
	int fill = s.width > static_cast<int>(len) ? s.width - static_cast<int>(len) : 0;
	if (!(s.flags & F_LEFT))
		out.pad(' ', fill);
	u64 written = 0;
	for (const char16_t* p = str; *p && written < len;) {
		char enc[4];
		int n = utf8_encode(utf16_next(&p), enc);
		for (int i = 0; i < n; i++)
			out.put(enc[i]);
		written += static_cast<u64>(n);
	}
	if (s.flags & F_LEFT)
		out.pad(' ', fill);
}

int read_int(const char** fmt)
{
	int v = 0;
	while (**fmt >= '0' && **fmt <= '9')
		v = v * 10 + (*(*fmt)++ - '0');
	return v;
}

unsigned long long fetch_unsigned(const spec& s, va_list& args)
{
	switch (s.length) {
	case -2: return static_cast<unsigned char>(va_arg(args, unsigned int));
	case -1: return static_cast<unsigned short>(va_arg(args, unsigned int));
	case 0: return va_arg(args, unsigned int);
	case 1: return va_arg(args, unsigned long);
	default: return va_arg(args, unsigned long long);
	}
}

long long fetch_signed(const spec& s, va_list& args)
{
	switch (s.length) {
	case -2: return static_cast<signed char>(va_arg(args, int));
	case -1: return static_cast<short>(va_arg(args, int));
	case 0: return va_arg(args, int);
	case 1: return va_arg(args, long);
	default: return va_arg(args, long long);
	}
}

spec parse_spec(const char** fmt, va_list& args)
{
	spec s = {0, 0, -1, 0};
	for (;; (*fmt)++) {
		switch (**fmt) {
		case '-': s.flags |= F_LEFT; continue;
		case '+': s.flags |= F_PLUS; continue;
		case ' ': s.flags |= F_SPACE; continue;
		case '#': s.flags |= F_ALT; continue;
		case '0': s.flags |= F_ZERO; continue;
		}
		break;
	}
	if (**fmt == '*') {
		(*fmt)++;
		s.width = va_arg(args, int);
		if (s.width < 0) {
			s.flags |= F_LEFT;
			s.width = -s.width;
		}
	} else {
		s.width = read_int(fmt);
	}
	if (**fmt == '.') {
		(*fmt)++;
		if (**fmt == '*') {
			(*fmt)++;
			s.precision = va_arg(args, int);
			if (s.precision < 0)
				s.precision = -1;
		} else {
			s.precision = read_int(fmt);
		}
	}
	if (**fmt == 'h') {
		(*fmt)++;
		s.length = -1;
		if (**fmt == 'h') {
			(*fmt)++;
			s.length = -2;
		}
	} else if (**fmt == 'l') {
		(*fmt)++;
		s.length = 1;
		if (**fmt == 'l') {
			(*fmt)++;
			s.length = 2;
		}
	}
	return s;
}

} // namespace

int stub_vsnprintf(char* buf, u64 size, const char* fmt, va_list ap)
{
	sink out = {buf, size, 0};
	va_list args;
	va_copy(args, ap);
	while (*fmt) {
		if (*fmt != '%') {
			out.put(*fmt++);
			continue;
		}
		fmt++;
		spec s = parse_spec(&fmt, args);
		char conv = *fmt;
		bool known = true;
		switch (conv) {
		case '%':
			out.put('%');
			break;
		case 'c': {
			const char one[2] = {static_cast<char>(va_arg(args, int)), 0};
			put_string(out, {s.flags, s.width, 1, 0}, one);
			break;
		}
		case 'd':
		case 'i': {
			long long v = fetch_signed(s, args);
			unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
						       : static_cast<unsigned long long>(v);
			put_number(out, s, mag, v < 0, 10, false);
			break;
		}
		case 'o':
			put_number(out, s, fetch_unsigned(s, args), false, 8, false);
			break;
		case 'u':
			put_number(out, s, fetch_unsigned(s, args), false, 10, false);
			break;
		case 'x':
		case 'X':
			put_number(out, s, fetch_unsigned(s, args), false, 16, conv == 'X');
			break;
		case 'p':
			s.flags |= F_ALT;
			put_number(out, s, to_addr(va_arg(args, void*)), false, 16, false);
			break;
		case 's':
			if (s.length > 0)
				put_wide_string(out, s, va_arg(args, const char16_t*));
			else
				put_string(out, s, va_arg(args, const char*));
			break;
		default:
			known = false;
		}
		if (!known)
			break; // an unknown conversion ends the output
		fmt++;
	}
	va_end(args);
	if (size)
		buf[out.pos < size ? out.pos : size - 1] = '\0';
	return static_cast<int>(out.pos);
}

int stub_snprintf(char* buf, u64 size, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = stub_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

} // namespace tarvo::efi
