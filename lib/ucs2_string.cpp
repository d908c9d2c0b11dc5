#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/ucs2_string.h>

namespace tarvo {

unsigned long ucs2_strnlen(const ucs2_char_t* s, size_t maxlength)
{
	unsigned long length = 0;
	while (length < maxlength && s[length])
		length++;
	return length;
}

unsigned long ucs2_strlen(const ucs2_char_t* s)
{
	return ucs2_strnlen(s, ~0UL);
}

unsigned long ucs2_strsize(const ucs2_char_t* data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t* a, const ucs2_char_t* b, size_t len)
{
	for (; len; len--, a++, b++) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0) // both end here
			return 0;
	}
	return 0;
}

ssize_t ucs2_strscpy(ucs2_char_t* dst, const ucs2_char_t* src, size_t count)
{
	if (count == 0 || WARN_ON_ONCE(count > 0x3fffffff))
		return -E2BIG;

	for (size_t res = 0; res < count; res++) {
		ucs2_char_t c = src[res];
		dst[res] = c;
		if (!c)
			return static_cast<ssize_t>(res);
	}
	// Out of room: the last place takes the terminator.
	dst[count - 1] = 0;
	return -E2BIG;
}

namespace {

unsigned int utf8_width(ucs2_char_t c)
{
	if (c < 0x80)
		return 1;
	if (c < 0x800)
		return 2;
	return 3;
}

} // namespace

unsigned long ucs2_utf8size(const ucs2_char_t* src)
{
	unsigned long j = 0;
	for (unsigned long i = 0; src[i]; i++)
		j += utf8_width(src[i]);
	return j;
}

unsigned long ucs2_as_utf8(u8* dest, const ucs2_char_t* src, unsigned long maxlength)
{
	unsigned long j = 0;
	unsigned long limit = ucs2_strnlen(src, maxlength);

	for (unsigned long i = 0; i < limit; i++) {
		ucs2_char_t c = src[i];
		unsigned int width = utf8_width(c);
		if (j + width > maxlength)
			break;
		switch (width) {
		case 1:
			dest[j++] = static_cast<u8>(c);
			break;
		case 2:
			dest[j++] = static_cast<u8>(0xc0 | (c >> 6));
			dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
			break;
		default:
			dest[j++] = static_cast<u8>(0xe0 | (c >> 12));
			dest[j++] = static_cast<u8>(0x80 | ((c >> 6) & 0x3f));
			dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
			break;
		}
	}
	if (j < maxlength)
		dest[j] = '\0';
	return j;
}

} // namespace tarvo
