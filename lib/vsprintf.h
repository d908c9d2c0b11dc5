// Formatter internals shared by the format walk and the %p extensions.
//
// Every emitting step takes the output position, the window end and a
// directive, and returns the new position. The position may run past the
// end: characters are counted always and stored only before the end.
#pragma once

#include <tarvo/sprintf.h>

namespace tarvo {

enum fmt_flags : u8 {
	FMT_SIGNED = 0x01,
	FMT_LEFT = 0x02,
	FMT_PLUS = 0x04,
	FMT_SPACE = 0x08,
	FMT_ZEROPAD = 0x10,
	FMT_LOWER = 0x20,
	FMT_ALT = 0x40,
};

enum fmt_type : u8 {
	FMT_TYPE_NONE,
	FMT_TYPE_WIDTH,
	FMT_TYPE_PRECISION,
	FMT_TYPE_CHAR,
	FMT_TYPE_STR,
	FMT_TYPE_PTR,
	FMT_TYPE_PERCENT,
	FMT_TYPE_INVALID,
	FMT_TYPE_LLONG,
	FMT_TYPE_ULONG,
	FMT_TYPE_LONG,
	FMT_TYPE_UBYTE,
	FMT_TYPE_BYTE,
	FMT_TYPE_USHORT,
	FMT_TYPE_SHORT,
	FMT_TYPE_UINT,
	FMT_TYPE_INT,
	FMT_TYPE_SIZE,
	FMT_TYPE_PTRDIFF,
};

// One directive, packed into a word and passed by value.
struct format_spec {
	u8 type;
	s32 field_width : 24; // -1: none given
	u8 flags;
	u8 base;
	s16 precision; // -1: none given
};
static_assert(sizeof(format_spec) == 8);

// A directive for numbers the extensions print themselves.
inline format_spec number_spec(int base, int width, u8 flags)
{
	format_spec s = {};
	s.base = static_cast<u8>(base);
	s.field_width = width;
	s.precision = -1;
	s.flags = flags;
	return s;
}

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;
constexpr size_t FORMAT_SIZE_MAX = 2147483647;

int decode_directive(const char* fmt, format_spec* spec);
bool is_number_type(u8 type);

inline char* emit_char(char* buf, const char* end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

char* emit_number(char* buf, char* end, unsigned long long num, format_spec spec);
char* emit_text(char* buf, char* end, const char* s, format_spec spec);
char* emit_text_unchecked(char* buf, char* end, const char* s, format_spec spec);
char* emit_error_marker(char* buf, char* end, const char* marker, format_spec spec);
char* emit_raw_pointer(char* buf, char* end, const void* ptr, format_spec spec);
char* emit_hashed_pointer(char* buf, char* end, const void* ptr, format_spec spec);
// Pads the n characters just written up to the field width.
char* right_justify(char* buf, char* end, unsigned int n, format_spec spec);
// Copies a block, storing only what fits.
char* emit_block(char* buf, char* end, const char* s, size_t n);

// NULL prints "(null)", a low or error-encoded address "(efault)"; either
// way the result is non-zero and the caller prints nothing else.
int check_pointer_arg(char** buf, char* end, const void* ptr, format_spec spec);

// fmt points at the character after 'p'.
char* format_pointer(const char* fmt, char* buf, char* end, void* ptr, format_spec spec);
// Whether a %p form prints the pointer itself (so a capture keeps the value).
bool pointer_form_is_deferred(char c);

// Digits of num in the given base, least significant first; returns the count.
int emit_digits_reversed(char* tmp, unsigned long long num, int base, bool lower);

extern const char hex_asc[];
extern const char hex_asc_upper[];

inline char* hex_byte_pack(char* p, u8 byte)
{
	*p++ = hex_asc[byte >> 4];
	*p++ = hex_asc[byte & 0xf];
	return p;
}

inline char* hex_byte_pack_upper(char* p, u8 byte)
{
	*p++ = hex_asc_upper[byte >> 4];
	*p++ = hex_asc_upper[byte & 0xf];
	return p;
}

// Decimal digits of num into buf, most significant first (no NUL).
char* put_decimal(char* buf, unsigned long long num);

} // namespace tarvo
