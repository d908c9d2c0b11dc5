// The format walk: directive decoding, integers, text, and the snprintf
// family, plus the binary capture (vbin_printf) and its rendering
// (bstr_printf), which walk formats the same way.
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/string.h>

#include "vsprintf.h"

namespace tarvo {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

// Entry n holds the units digit of n, then its tens digit: digits are
// produced least significant first.
struct digit_pairs {
	char v[200];
};

constexpr digit_pairs make_pairs()
{
	digit_pairs t{};
	for (int n = 0; n < 100; n++) {
		t.v[2 * n] = static_cast<char>('0' + n % 10);
		t.v[2 * n + 1] = static_cast<char>('0' + n / 10);
	}
	return t;
}

constexpr digit_pairs decimal_pairs = make_pairs();

// Quotients by 100 without a division instruction; exact below 10^8 and
// 10^4 respectively.
inline u32 div100_below_1e8(u32 r) { return static_cast<u32>((static_cast<u64>(r) * 42949673ULL) >> 32); }
inline u32 div100_below_1e4(u32 r) { return (r * 5243U) >> 19; }

inline u32 div100(u32 r) { return r < 10000 ? div100_below_1e4(r) : div100_below_1e8(r); }

inline char* put_pair(char* buf, u32 pair)
{
	buf[0] = decimal_pairs.v[2 * pair];
	buf[1] = decimal_pairs.v[2 * pair + 1];
	return buf + 2;
}

// All 8 digits of r < 10^8.
char* put_dec_full8(char* buf, u32 r)
{
	for (int i = 0; i < 4; i++) {
		u32 q = div100(r);
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	return buf;
}

// The digits of r < 10^8 without leading zeros (at least one digit).
char* put_dec_trunc8(char* buf, u32 r)
{
	while (r >= 100) {
		u32 q = div100(r);
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	if (r >= 10)
		return put_pair(buf, r);
	*buf++ = static_cast<char>('0' + r);
	return buf;
}

// Decimal digits of n, least significant first, cut into 8-digit groups.
// The divisions by the constant 10^8 compile to multiplications.
char* emit_decimal_digits(char* buf, u64 n)
{
	constexpr u64 E8 = 100000000ULL;
	if (n < E8)
		return put_dec_trunc8(buf, static_cast<u32>(n));
	u64 q = n / E8;
	buf = put_dec_full8(buf, static_cast<u32>(n - q * E8));
	if (q < E8)
		return put_dec_trunc8(buf, static_cast<u32>(q));
	u64 top = q / E8;
	buf = put_dec_full8(buf, static_cast<u32>(q - top * E8));
	return put_dec_trunc8(buf, static_cast<u32>(top));
}

// Digits are read unsigned so that a long run wraps instead of overflowing;
// the caller keeps the low bits its field holds.
unsigned int read_decimal_prefix(const char** s)
{
	unsigned int i = 0;
	do {
		i = i * 10 + static_cast<unsigned int>(*((*s)++) - '0');
	} while (isdigit(**s));
	return i;
}

void set_width_checked(format_spec* spec, int width)
{
	if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
		WARN_ONCE(true, "field width %d too large", width);
		width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
	}
	spec->field_width = width;
}

void set_precision_checked(format_spec* spec, int precision)
{
	if (precision > PRECISION_MAX || precision < -PRECISION_MAX) {
		WARN_ONCE(true, "precision %d too large", precision);
		precision = clamp(precision, 0, PRECISION_MAX);
	}
	spec->precision = static_cast<s16>(precision);
}

u8 integer_type(char qualifier, bool is_signed)
{
	switch (qualifier) {
	case 'L':
		return FMT_TYPE_LLONG;
	case 'l':
		return FMT_TYPE_ULONG + is_signed;
	case 'z':
		return FMT_TYPE_SIZE;
	case 't':
		return FMT_TYPE_PTRDIFF;
	case 'H':
		return FMT_TYPE_UBYTE + is_signed;
	case 'h':
		return FMT_TYPE_USHORT + is_signed;
	default:
		return FMT_TYPE_UINT + is_signed;
	}
}

// Argument sizes of the integer types, in bytes.
unsigned int integer_size(u8 type)
{
	switch (type) {
	case FMT_TYPE_UBYTE:
	case FMT_TYPE_BYTE:
		return 1;
	case FMT_TYPE_USHORT:
	case FMT_TYPE_SHORT:
		return 2;
	case FMT_TYPE_UINT:
	case FMT_TYPE_INT:
		return 4;
	default:
		return 8;
	}
}

// Narrows a fetched argument to its type: sign-extended for the signed
// codes, zero-extended otherwise.
unsigned long long narrow(u8 type, unsigned long long v)
{
	switch (type) {
	case FMT_TYPE_UBYTE:
		return static_cast<u8>(v);
	case FMT_TYPE_BYTE:
		return static_cast<unsigned long long>(static_cast<s8>(v));
	case FMT_TYPE_USHORT:
		return static_cast<u16>(v);
	case FMT_TYPE_SHORT:
		return static_cast<unsigned long long>(static_cast<s16>(v));
	case FMT_TYPE_UINT:
		return static_cast<u32>(v);
	case FMT_TYPE_INT:
		return static_cast<unsigned long long>(static_cast<s32>(v));
	default:
		return v;
	}
}

// The output window: end is buf + size, or the last address when that
// would wrap.
char* window_end(char* buf, size_t* size)
{
	uintptr_t start = reinterpret_cast<uintptr_t>(buf);
	uintptr_t end = start + *size;
	if (end < start) {
		end = UINTPTR_MAX;
		*size = end - start;
	}
	return reinterpret_cast<char*>(end);
}

void move_right(char* buf, char* end, unsigned int len, unsigned int spaces)
{
	if (buf >= end)
		return;
	size_t size = static_cast<size_t>(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = static_cast<unsigned int>(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

// Where the arguments come from: a va_list (vsnprintf) or a capture
// (bstr_printf). The walk is the same.
struct va_source {
	va_list ap;

	int next_int() { return va_arg(ap, int); }
	char next_char() { return static_cast<char>(va_arg(ap, int)); }
	const char* next_string() { return va_arg(ap, const char*); }

	unsigned long long next_number(u8 type)
	{
		if (integer_size(type) == 8)
			return va_arg(ap, unsigned long long);
		return va_arg(ap, unsigned int);
	}

	char* pointer(char* buf, char* end, const char* fmt, format_spec spec)
	{
		return format_pointer(fmt, buf, end, va_arg(ap, void*), spec);
	}
};

struct bin_source {
	const char* base;
	size_t pos;

	template <typename T>
	T get(size_t align)
	{
		pos = (pos + align - 1) & ~(align - 1);
		T v;
		__builtin_memcpy(&v, base + pos, sizeof(T));
		pos += sizeof(T);
		return v;
	}

	int next_int() { return get<int>(4); }
	char next_char() { return get<char>(1); }

	const char* next_string()
	{
		const char* s = base + pos;
		pos += strlen(s) + 1;
		return s;
	}

	unsigned long long next_number(u8 type)
	{
		switch (integer_size(type)) {
		case 1:
			return get<u8>(1);
		case 2:
			return get<u16>(2);
		case 4:
			return get<u32>(4);
		default:
			return get<u64>(4);
		}
	}

	char* pointer(char* buf, char* end, const char* fmt, format_spec spec)
	{
		if (pointer_form_is_deferred(*fmt))
			return format_pointer(fmt, buf, end, get<void*>(4), spec);
		// Formatted at capture time, padding included.
		const char* text = next_string();
		return emit_block(buf, end, text, strlen(text));
	}
};

template <typename Source>
int format_walk(char* buf, size_t size, const char* fmt, Source& args)
{
	if (WARN_ON_ONCE(size > FORMAT_SIZE_MAX))
		return 0;

	char* end = window_end(buf, &size);
	char* str = buf;
	format_spec spec = {};
	spec.type = FMT_TYPE_NONE;

	while (*fmt) {
		const char* old_fmt = fmt;
		fmt += decode_directive(fmt, &spec);

		switch (spec.type) {
		case FMT_TYPE_NONE:
			str = emit_block(str, end, old_fmt, static_cast<size_t>(fmt - old_fmt));
			continue;
		case FMT_TYPE_WIDTH:
			set_width_checked(&spec, args.next_int());
			continue;
		case FMT_TYPE_PRECISION:
			set_precision_checked(&spec, args.next_int());
			continue;
		case FMT_TYPE_CHAR: {
			int pad = spec.field_width - 1;
			if (!(spec.flags & FMT_LEFT)) {
				for (; pad > 0; pad--)
					str = emit_char(str, end, ' ');
			}
			str = emit_char(str, end, args.next_char());
			for (; pad > 0; pad--)
				str = emit_char(str, end, ' ');
			continue;
		}
		case FMT_TYPE_STR:
			str = emit_text(str, end, args.next_string(), spec);
			continue;
		case FMT_TYPE_PTR:
			str = args.pointer(str, end, fmt, spec);
			// An extension owns every letter and digit after %p.
			while (isalnum(*fmt))
				fmt++;
			continue;
		case FMT_TYPE_PERCENT:
			str = emit_char(str, end, '%');
			continue;
		case FMT_TYPE_INVALID:
			goto out;
		default:
			str = emit_number(str, end, narrow(spec.type, args.next_number(spec.type)), spec);
			continue;
		}
	}
out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return static_cast<int>(str - buf);
}

// Capture helpers: stores beyond the end are skipped, the position advances.
void store_bytes(char* base, size_t* pos, size_t end, const void* v, size_t n, size_t align)
{
	*pos = (*pos + align - 1) & ~(align - 1);
	if (*pos + n <= end)
		__builtin_memcpy(base + *pos, v, n);
	*pos += n;
}

template <typename T>
void store_value(char* base, size_t* pos, size_t end, T v, size_t align)
{
	store_bytes(base, pos, end, &v, sizeof(T), align);
}

} // namespace

bool is_number_type(u8 type) { return type >= FMT_TYPE_LLONG; }

namespace {

// Short literal runs (between directives) are scanned inline; longer ones
// word at a time.
const char* next_percent(const char* fmt)
{
	for (int i = 0; i < 8; i++, fmt++) {
		if (!*fmt || *fmt == '%')
			return fmt;
	}
	return strchrnul(fmt, '%');
}

int decode_into(const char* fmt, format_spec* spec);

} // namespace

// The directive is decoded in a local copy, which stays in registers.
int decode_directive(const char* fmt, format_spec* spec)
{
	format_spec local = *spec;
	int n = decode_into(fmt, &local);
	*spec = local;
	return n;
}

namespace {

int decode_into(const char* fmt, format_spec* spec)
{
	const char* start = fmt;
	char qualifier;

	if (spec->type == FMT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FMT_LEFT;
		}
		spec->type = FMT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FMT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FMT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FMT_TYPE_NONE;
	fmt = next_percent(fmt);
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	spec->flags = 0;
	for (;;) {
		bool more = true;
		switch (*++fmt) {
		case '-':
			spec->flags |= FMT_LEFT;
			break;
		case '+':
			spec->flags |= FMT_PLUS;
			break;
		case ' ':
			spec->flags |= FMT_SPACE;
			break;
		case '#':
			spec->flags |= FMT_ALT;
			break;
		case '0':
			spec->flags |= FMT_ZEROPAD;
			break;
		default:
			more = false;
		}
		if (!more)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = static_cast<int>(read_decimal_prefix(&fmt));
	} else if (*fmt == '*') {
		spec->type = FMT_TYPE_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = static_cast<s16>(read_decimal_prefix(&fmt));
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FMT_TYPE_PRECISION;
			return static_cast<int>(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (qualifier == 'h' && *fmt == 'h') {
			qualifier = 'H';
			fmt++;
		} else if (qualifier == 'l' && *fmt == 'l') {
			qualifier = 'L';
			fmt++;
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FMT_TYPE_CHAR;
		return static_cast<int>(++fmt - start);
	case 's':
		spec->type = FMT_TYPE_STR;
		return static_cast<int>(++fmt - start);
	case 'p':
		spec->type = FMT_TYPE_PTR;
		return static_cast<int>(++fmt - start);
	case '%':
		spec->type = FMT_TYPE_PERCENT;
		return static_cast<int>(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FMT_LOWER;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FMT_SIGNED;
		break;
	case 'u':
		break;
	default:
		WARN_ONCE(true, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FMT_TYPE_INVALID;
		return static_cast<int>(fmt - start);
	}
	spec->type = integer_type(qualifier, spec->flags & FMT_SIGNED);
	return static_cast<int>(++fmt - start);
}

} // namespace

int emit_digits_reversed(char* tmp, unsigned long long num, int base, bool lower)
{
	char locase = lower ? 0x20 : 0;
	if (num < static_cast<unsigned int>(base)) {
		tmp[0] = hex_asc_upper[num] | locase;
		return 1;
	}
	if (base == 10)
		return static_cast<int>(emit_decimal_digits(tmp, num) - tmp);
	int shift = base == 16 ? 4 : 3;
	unsigned int mask = static_cast<unsigned int>(base - 1);
	int i = 0;
	do {
		tmp[i++] = hex_asc_upper[num & mask] | locase;
		num >>= shift;
	} while (num);
	return i;
}

char* emit_number(char* buf, char* end, unsigned long long num, format_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign = 0;
	bool need_prefix = (spec.flags & FMT_ALT) && spec.base != 10;
	int field_width = spec.field_width;
	int precision = spec.precision;

	if (spec.flags & FMT_LEFT)
		spec.flags &= ~FMT_ZEROPAD;
	if (spec.flags & FMT_SIGNED) {
		if (static_cast<long long>(num) < 0) {
			num = 0 - num;
			sign = '-';
			field_width--;
		} else if (spec.flags & FMT_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & FMT_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_prefix) {
		if (spec.base == 16)
			field_width -= 2;
		else if (num)
			field_width--;
	}

	int i = emit_digits_reversed(tmp, num, spec.base, spec.flags & FMT_LOWER);
	if (i > precision)
		precision = i;
	field_width -= precision;

	if (!(spec.flags & (FMT_ZEROPAD | FMT_LEFT))) {
		while (--field_width >= 0)
			buf = emit_char(buf, end, ' ');
	}
	if (sign)
		buf = emit_char(buf, end, sign);
	if (need_prefix) {
		if (spec.base == 16 || num)
			buf = emit_char(buf, end, '0');
		if (spec.base == 16)
			buf = emit_char(buf, end, static_cast<char>('X' | (spec.flags & FMT_LOWER)));
	}
	if (!(spec.flags & FMT_LEFT)) {
		char c = (spec.flags & FMT_ZEROPAD) ? '0' : ' ';
		while (--field_width >= 0)
			buf = emit_char(buf, end, c);
	}
	while (i <= --precision)
		buf = emit_char(buf, end, '0');
	while (--i >= 0)
		buf = emit_char(buf, end, tmp[i]);
	while (--field_width >= 0)
		buf = emit_char(buf, end, ' ');
	return buf;
}

char* put_decimal(char* buf, unsigned long long num)
{
	char tmp[3 * sizeof(num)];
	int i = emit_digits_reversed(tmp, num, 10, false);
	while (--i >= 0)
		*buf++ = tmp[i];
	return buf;
}

// One block copy through the architecture's memcpy, which is faster than a
// byte loop for the literal runs and strings that dominate log text.
char* emit_block(char* buf, char* end, const char* s, size_t n)
{
	if (buf < end) {
		size_t room = static_cast<size_t>(end - buf);
		__builtin_memcpy(buf, s, n < room ? n : room);
	}
	return buf + n;
}

char* right_justify(char* buf, char* end, unsigned int n, format_spec spec)
{
	if (spec.field_width < 0 || n >= static_cast<unsigned int>(spec.field_width))
		return buf;
	unsigned int spaces = static_cast<unsigned int>(spec.field_width) - n;
	if (!(spec.flags & FMT_LEFT)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--)
		buf = emit_char(buf, end, ' ');
	return buf;
}

char* emit_text_unchecked(char* buf, char* end, const char* s, format_spec spec)
{
	size_t len = spec.precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(spec.precision));
	buf = emit_block(buf, end, s, len);
	return right_justify(buf, end, static_cast<unsigned int>(len), spec);
}

char* emit_error_marker(char* buf, char* end, const char* marker, format_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 16;
	return emit_text_unchecked(buf, end, marker, spec);
}

const char* bad_pointer_marker(const void* ptr)
{
	if (!ptr)
		return "(null)";
	if (reinterpret_cast<uintptr_t>(ptr) < 4096 || IS_ERR(ptr))
		return "(efault)";
	return nullptr;
}

int check_pointer_arg(char** buf, char* end, const void* ptr, format_spec spec)
{
	const char* marker = bad_pointer_marker(ptr);
	if (!marker)
		return 0;
	*buf = emit_error_marker(*buf, end, marker, spec);
	return -EFAULT;
}

char* emit_text(char* buf, char* end, const char* s, format_spec spec)
{
	if (check_pointer_arg(&buf, end, s, spec))
		return buf;
	return emit_text_unchecked(buf, end, s, spec);
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
	va_source src;
	va_copy(src.ap, args);
	int n = format_walk(buf, size, fmt, src);
	va_end(src.ap);
	return n;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
	if (!size)
		return 0;
	int n = vsnprintf(buf, size, fmt, args);
	if (static_cast<size_t>(n) < size)
		return n;
	return static_cast<int>(size - 1);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, FORMAT_SIZE_MAX, fmt, args); }

int sprintf(char* buf, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, FORMAT_SIZE_MAX, fmt, args);
	va_end(args);
	return n;
}

int vbin_printf(u32* bin_buf, size_t size, const char* fmt, va_list args)
{
	char* base = reinterpret_cast<char*>(bin_buf);
	size_t end = size * sizeof(u32);
	size_t pos = 0;
	format_spec spec = {};
	va_list ap;
	va_copy(ap, args);

	while (*fmt) {
		fmt += decode_directive(fmt, &spec);
		switch (spec.type) {
		case FMT_TYPE_NONE:
		case FMT_TYPE_PERCENT:
			continue;
		case FMT_TYPE_INVALID:
			goto out;
		case FMT_TYPE_WIDTH:
		case FMT_TYPE_PRECISION: {
			int v = va_arg(ap, int);
			store_value(base, &pos, end, v, 4);
			// Kept in the directive so that a %p formatted now is padded.
			if (spec.type == FMT_TYPE_WIDTH)
				set_width_checked(&spec, v);
			else
				set_precision_checked(&spec, v);
			continue;
		}
		case FMT_TYPE_CHAR:
			store_value(base, &pos, end, static_cast<char>(va_arg(ap, int)), 1);
			continue;
		case FMT_TYPE_STR: {
			const char* s = va_arg(ap, const char*);
			if (const char* marker = bad_pointer_marker(s))
				s = marker;
			store_bytes(base, &pos, end, s, strlen(s) + 1, 1);
			continue;
		}
		case FMT_TYPE_PTR: {
			void* ptr = va_arg(ap, void*);
			if (pointer_form_is_deferred(*fmt)) {
				store_value(base, &pos, end, ptr, 4);
			} else {
				char* win_end = base + end;
				char* p = format_pointer(fmt, base + pos, win_end, ptr, spec);
				p = emit_char(p, win_end, '\0');
				if (p > win_end && end > 0)
					win_end[-1] = '\0';
				pos = static_cast<size_t>(p - base);
			}
			while (isalnum(*fmt))
				fmt++;
			continue;
		}
		default:
			switch (integer_size(spec.type)) {
			case 1:
				store_value(base, &pos, end, static_cast<u8>(va_arg(ap, int)), 1);
				break;
			case 2:
				store_value(base, &pos, end, static_cast<u16>(va_arg(ap, int)), 2);
				break;
			case 4:
				store_value(base, &pos, end, va_arg(ap, u32), 4);
				break;
			default:
				store_value(base, &pos, end, va_arg(ap, u64), 4);
				break;
			}
			continue;
		}
	}
out:
	va_end(ap);
	return static_cast<int>((pos + sizeof(u32) - 1) / sizeof(u32));
}

int bprintf(u32* bin_buf, size_t size, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return n;
}

int bstr_printf(char* buf, size_t size, const char* fmt, const u32* bin_buf)
{
	bin_source src{reinterpret_cast<const char*>(bin_buf), 0};
	return format_walk(buf, size, fmt, src);
}

int decimal_to_text_width(char* buf, int size, unsigned long long value, unsigned int width)
{
	char tmp[3 * sizeof(value)];
	int digits = emit_digits_reversed(tmp, value, 10, false);
	if (size < 0 || digits > size || width > static_cast<unsigned int>(size))
		return 0;
	int pad = static_cast<int>(width) - digits;
	int n = 0;
	for (; n < pad; n++)
		buf[n] = ' ';
	while (--digits >= 0)
		buf[n++] = tmp[digits];
	return n;
}

} // namespace tarvo
