// String helpers: sizes, escaping, quoting, matching and trimming.
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/hexdump.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

void string_get_size(u64 size, u64 blk_size, unsigned int units, char* buf, int len)
{
	static const char* const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
	static const char* const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
	static const unsigned int rounding[] = {500, 50, 5};
	bool binary = units & STRING_UNITS_2;
	unsigned int divisor = binary ? 1024 : 1000;
	unsigned int i = 0;
	u32 remainder = 0;
	char tmp[12] = "";

	if (blk_size == 0)
		size = 0;
	if (size != 0) {
		while (blk_size >> 32) {
			blk_size /= divisor;
			i++;
		}
		while (size >> 32) {
			size /= divisor;
			i++;
		}
		size *= blk_size;
		while (size >= divisor) {
			remainder = static_cast<u32>(size % divisor);
			size /= divisor;
			i++;
		}

		int j = size < 10 ? 2 : (size < 100 ? 1 : 0);
		if (binary)
			remainder = (remainder * 1000) >> 10;
		remainder += rounding[j];
		// Rounding may carry into the integer part, which can then
		// read 1000 without moving to the next unit.
		if (remainder >= 1000) {
			remainder -= 1000;
			size += 1;
		}
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", remainder);
			tmp[j + 1] = '\0';
		}
	}

	const char* unit;
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = binary ? units_2[i] : units_10[i];
	snprintf(buf, static_cast<size_t>(len), "%u%s%s%s%s", static_cast<u32>(size), tmp,
		 (units & STRING_UNITS_NO_SPACE) ? "" : " ", unit, (units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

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

namespace {

// Control and quoting characters a message must not carry raw.
constexpr const char QUOTABLE[] = "\f\n\r\t\v\a\x1b\\\"";

} // namespace

char* kstrdup_quotable(const char* src, gfp_t gfp)
{
	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	size_t dlen = static_cast<size_t>(string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, QUOTABLE));
	auto* dst = static_cast<char*>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	WARN_ON(static_cast<size_t>(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, QUOTABLE)) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp)
{
	constexpr size_t PAGE = 4096;
	auto* buffer = static_cast<char*>(kmalloc(PAGE, GFP_KERNEL));
	if (!buffer)
		return nullptr;
	int res = task_cmdline_copy ? task_cmdline_copy(task, buffer, PAGE - 1) : 0;
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	// Trailing NULs go; the ones between arguments become spaces.
	while (res > 0 && buffer[res - 1] == '\0')
		res--;
	for (int i = 0; i < res; i++) {
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	}
	char* quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char* strreplace(char* str, char old, char replacement)
{
	for (char* s = str; *s; s++) {
		if (*s == old)
			*s = replacement;
	}
	return str;
}

char* kstrdup_and_replace(const char* src, char old, char replacement, gfp_t gfp)
{
	size_t len = strlen(src) + 1;
	auto* dst = static_cast<char*>(kmalloc(len, gfp));
	if (!dst)
		return nullptr;
	memcpy(dst, src, len);
	return strreplace(dst, old, replacement);
}

bool sysfs_streq(const char* s1, const char* s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char* const* array, size_t n, const char* string)
{
	for (size_t index = 0; index < n; index++) {
		if (!array[index])
			break;
		if (!strcmp(array[index], string))
			return static_cast<int>(index);
	}
	return -EINVAL;
}

int __sysfs_match_string(const char* const* array, size_t n, const char* str)
{
	for (size_t index = 0; index < n; index++) {
		if (!array[index])
			break;
		if (sysfs_streq(array[index], str))
			return static_cast<int>(index);
	}
	return -EINVAL;
}

char* skip_spaces(const char* str)
{
	while (isspace(*str))
		++str;
	return const_cast<char*>(str);
}

char* strim(char* s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	char* end = s + size - 1;
	while (end >= s && isspace(*end))
		end--;
	*(end + 1) = '\0';
	return skip_spaces(s);
}

void memcpy_and_pad(void* dest, size_t dest_len, const void* src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset(static_cast<char*>(dest) + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

void kfree_strarray(char** array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

char** kasprintf_strarray(gfp_t gfp, const char* prefix, size_t n)
{
	auto** names = static_cast<char**>(kcalloc(n + 1, sizeof(char*), gfp));
	if (!names)
		return nullptr;
	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

namespace {

const char* fortify_function_name(u8 reason)
{
	static const char* const names[] = {
		"strncpy", "strnlen", "strlen", "strscpy", "strlcat", "strcat", "strncat",  "memset",
		"memcpy",  "memmove", "memscan", "memcmp", "memchr",  "memchr_inv", "kmemdup", "strcpy",
	};
	unsigned int index = reason >> 1;
	return index < ARRAY_SIZE(names) ? names[index] : "UNKNOWN";
}

} // namespace

void __fortify_report(u8 reason, size_t avail, size_t size)
{
	bool write = reason & 1;
	WARN(1, "%s: detected buffer overflow: %zu byte %s of buffer size %zu\n", fortify_function_name(reason), size,
	     write ? "write" : "read", avail);
}

void __fortify_panic(u8 reason, size_t avail, size_t size)
{
	__fortify_report(reason, avail, size);
	BUG();
}

void __read_overflow2_field(size_t avail, size_t wanted) {}
void __write_overflow_field(size_t avail, size_t wanted) {}

} // namespace tarvo
