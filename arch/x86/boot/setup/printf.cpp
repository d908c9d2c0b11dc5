// Formatted output of the real-mode setup: flags - + space # 0, width and
// precision (digits or *), length letters h l L, conversions c s p o u d i
// x X and %. There is no %n: nothing here may write through an argument.
#include "boot.h"

#include "../compressed/boot_string.h"

namespace tarvo::setup {

namespace {

constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64;

int skip_atoi(const char** s)
{
	int i = 0;
	while (boot::isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

char* number(char* str, long num, int base, int size, int precision, int type)
{
	static const char digits[] = "0123456789ABCDEF";
	const char locase = (type & SMALL) ? 0x20 : 0;
	if (type & LEFT)
		type &= ~ZEROPAD;
	if (base < 2 || base > 16)
		return nullptr;
	char c = (type & ZEROPAD) ? '0' : ' ';
	char sign = 0;
	if (type & SIGN) {
		if (num < 0) {
			sign = '-';
			num = -num;
			size--;
		} else if (type & PLUS) {
			sign = '+';
			size--;
		} else if (type & SPACE) {
			sign = ' ';
			size--;
		}
	}
	if (type & SPECIAL) {
		if (base == 16)
			size -= 2;
		else if (base == 8)
			size--;
	}
	char tmp[66];
	int i = 0;
	unsigned long n = static_cast<unsigned long>(num);
	if (n == 0)
		tmp[i++] = '0';
	while (n != 0) {
		tmp[i++] = static_cast<char>(digits[n % base] | locase);
		n /= base;
	}
	if (i > precision)
		precision = i;
	size -= precision;
	if (!(type & (ZEROPAD | LEFT)))
		while (size-- > 0)
			*str++ = ' ';
	if (sign)
		*str++ = sign;
	if (type & SPECIAL) {
		if (base == 8) {
			*str++ = '0';
		} else if (base == 16) {
			*str++ = '0';
			*str++ = static_cast<char>('X' | locase);
		}
	}
	if (!(type & LEFT))
		while (size-- > 0)
			*str++ = c;
	while (i < precision--)
		*str++ = '0';
	while (i-- > 0)
		*str++ = tmp[i];
	while (size-- > 0)
		*str++ = ' ';
	return str;
}

int parse_flags(const char** fmt)
{
	int flags = 0;
	for (;; (*fmt)++) {
		switch (**fmt) {
		case '-': flags |= LEFT; break;
		case '+': flags |= PLUS; break;
		case ' ': flags |= SPACE; break;
		case '#': flags |= SPECIAL; break;
		case '0': flags |= ZEROPAD; break;
		default: return flags;
		}
	}
}

} // namespace

int vsprintf(char* buf, const char* fmt, va_list args)
{
	char* str = buf;
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			*str++ = *fmt;
			continue;
		}
		fmt++;
		int flags = parse_flags(&fmt);

		int field_width = -1;
		if (boot::isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			fmt++;
			field_width = va_arg(args, int);
			if (field_width < 0) {
				field_width = -field_width;
				flags |= LEFT;
			}
		}

		int precision = -1;
		if (*fmt == '.') {
			fmt++;
			if (boot::isdigit(*fmt)) {
				precision = skip_atoi(&fmt);
			} else if (*fmt == '*') {
				fmt++;
				precision = va_arg(args, int);
			}
			if (precision < 0)
				precision = 0;
		}

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
			qualifier = *fmt++;

		int base = 10;
		switch (*fmt) {
		case 'c':
			if (!(flags & LEFT))
				while (--field_width > 0)
					*str++ = ' ';
			*str++ = static_cast<char>(va_arg(args, int));
			while (--field_width > 0)
				*str++ = ' ';
			continue;
		case 's': {
			const char* s = va_arg(args, const char*);
			int len = static_cast<int>(boot::strnlen(s, precision < 0 ? ~0u >> 1 : precision));
			if (!(flags & LEFT))
				while (len < field_width--)
					*str++ = ' ';
			for (int i = 0; i < len; ++i)
				*str++ = *s++;
			while (len < field_width--)
				*str++ = ' ';
			continue;
		}
		case 'p':
			if (field_width == -1) {
				field_width = 2 * sizeof(void*);
				flags |= ZEROPAD;
			}
			str = number(str, reinterpret_cast<unsigned long>(va_arg(args, void*)), 16,
				     field_width, precision, flags);
			continue;
		case '%':
			*str++ = '%';
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
			flags |= SMALL;
			[[fallthrough]];
		case 'X':
			base = 16;
			break;
		case 'd':
		case 'i':
			flags |= SIGN;
			break;
		case 'u':
			break;
		default:
			*str++ = '%';
			if (*fmt)
				*str++ = *fmt;
			else
				--fmt;
			continue;
		}

		unsigned long num;
		if (qualifier == 'l' || qualifier == 'L') {
			num = va_arg(args, unsigned long);
		} else if (qualifier == 'h') {
			num = static_cast<unsigned short>(va_arg(args, int));
			if (flags & SIGN)
				num = static_cast<unsigned long>(static_cast<short>(num));
		} else if (flags & SIGN) {
			num = static_cast<unsigned long>(va_arg(args, int));
		} else {
			num = va_arg(args, unsigned int);
		}
		str = number(str, static_cast<long>(num), base, field_width, precision, flags);
	}
	*str = '\0';
	return static_cast<int>(str - buf);
}

int printf(const char* fmt, ...)
{
	static char printf_buf[1024];
	va_list args;
	va_start(args, fmt);
	int printed = vsprintf(printf_buf, fmt, args);
	va_end(args);
	puts(printf_buf);
	return printed;
}

} // namespace tarvo::setup

namespace tarvo::setup {

int sprintf(char* buf, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsprintf(buf, fmt, args);
	va_end(args);
	return n;
}

} // namespace tarvo::setup
