// Lenient readers: sscanf and the simple_strto* family. They accept
// trailing text, never fail with an error and wrap on overflow.
#include <tarvo/ctype.h>
#include <tarvo/kstrtox.h>
#include <tarvo/sprintf.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

constexpr size_t NO_LIMIT = 2147483647;

unsigned long long read_unsigned_limited(const char* cp, char** endp, unsigned int base, size_t max_chars)
{
	unsigned long long result = 0;
	const char* start = cp;
	cp = parse_integer_radix(cp, &base);
	size_t prefix = static_cast<size_t>(cp - start);
	if (prefix >= max_chars) {
		cp = start + max_chars;
	} else {
		unsigned int rv = parse_integer_digits_limit(cp, base, &result, max_chars - prefix);
		// Overflow wraps silently here.
		cp += rv & ~KSTRTOX_OVERFLOW;
	}
	if (endp)
		*endp = const_cast<char*>(cp);
	return result;
}

// Negated in unsigned arithmetic: the magnitude may be 2^63 (or wrap).
long long read_signed_limited(const char* cp, char** endp, unsigned int base, size_t max_chars)
{
	if (*cp == '-' && max_chars > 0)
		return static_cast<long long>(0ULL - read_unsigned_limited(cp + 1, endp, base, max_chars - 1));
	return static_cast<long long>(read_unsigned_limited(cp, endp, base, max_chars));
}

// A 256-bit set of byte values for %[.
struct byte_set {
	unsigned long long w[4];

	void set(u8 c) { w[c / 64] |= 1ULL << (c % 64); }
	void clear(u8 c) { w[c / 64] &= ~(1ULL << (c % 64)); }
	bool has(u8 c) const { return w[c / 64] >> (c % 64) & 1; }
};

void store_integer(va_list& args, char qualifier, unsigned long long value)
{
	switch (qualifier) {
	case 'H':
		*va_arg(args, u8*) = static_cast<u8>(value);
		break;
	case 'h':
		*va_arg(args, u16*) = static_cast<u16>(value);
		break;
	case 'l':
	case 'L':
	case 'z':
		*va_arg(args, u64*) = value;
		break;
	default:
		*va_arg(args, u32*) = static_cast<u32>(value);
		break;
	}
}

} // namespace

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
	return read_unsigned_limited(cp, endp, base, NO_LIMIT);
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
	return read_signed_limited(cp, endp, base, NO_LIMIT);
}

int vsscanf(const char* buf, const char* fmt, va_list in_args)
{
	const char* str = buf;
	int num = 0;
	va_list args;
	va_copy(args, in_args);

	while (*fmt) {
		// A space in the format matches any amount of space, even none.
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
		}
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// Suppressed conversion: skip the directive and one input word.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				if (*fmt++ == '[')
					goto out;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			unsigned int w = 0;
			while (isdigit(*fmt))
				w = w * 10 + static_cast<unsigned int>(*fmt++ - '0');
			field_width = static_cast<s16>(w);
			if (field_width <= 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int*) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char* s = va_arg(args, char*);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char* s = va_arg(args, char*);
			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char* s = va_arg(args, char*);
			if (field_width == -1)
				goto out;
			byte_set set = {};
			bool negate = false;
			if (*fmt == '^') {
				negate = true;
				++fmt;
			}
			int len = 0;
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				set.set(static_cast<u8>(*fmt));
			if (!*fmt || !len)
				goto out;
			++fmt;
			if (negate) {
				for (auto& w : set.w)
					w = ~w;
				set.clear(0);
			}
			if (!set.has(static_cast<u8>(*str)))
				goto out;
			while (set.has(static_cast<u8>(*str)) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				goto out;
			continue;
		default:
			goto out;
		}

		str = skip_spaces(str);
		{
			char digit = *str;
			if (is_sign && digit == '-') {
				if (field_width == 1)
					break;
				digit = str[1];
			}
			if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
			    (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
				break;
		}

		char* next;
		size_t limit = field_width > 0 ? static_cast<size_t>(field_width) : NO_LIMIT;
		unsigned long long value;
		if (is_sign)
			value = static_cast<unsigned long long>(read_signed_limited(str, &next, base, limit));
		else
			value = read_unsigned_limited(str, &next, base, limit);
		store_integer(args, qualifier, value);
		num++;
		str = next;
	}
out:
	va_end(args);
	return num;
}

int sscanf(const char* buf, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

} // namespace tarvo
