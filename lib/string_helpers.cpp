// String helpers: sizes, matching, trimming and the bounds-check reports.
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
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

char* strreplace(char* str, char old, char replacement)
{
	for (char* s = str; *s; s++) {
		if (*s == old)
			*s = replacement;
	}
	return str;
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
