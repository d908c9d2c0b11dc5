// String routines shared by every part of the boot image (and its host tests).
#include "boot_string.h"

namespace tarvo::boot {

int strcmp(const char* a, const char* b)
{
	const unsigned char* s1 = reinterpret_cast<const unsigned char*>(a);
	const unsigned char* s2 = reinterpret_cast<const unsigned char*>(b);
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	return *s1 - *s2;
}

int strncmp(const char* a, const char* b, size_t n)
{
	for (; n; n--, a++, b++) {
		unsigned char c1 = *a, c2 = *b;
		if (c1 != c2)
			return c1 - c2;
		if (!c1)
			break;
	}
	return 0;
}

size_t strnlen(const char* s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

size_t strlen(const char* s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

char* strstr(const char* haystack, const char* needle)
{
	size_t nlen = strlen(needle);
	if (!nlen)
		return const_cast<char*>(haystack);
	for (size_t hlen = strlen(haystack); hlen >= nlen; hlen--, haystack++) {
		if (!strncmp(haystack, needle, nlen))
			return const_cast<char*>(haystack);
	}
	return nullptr;
}

static unsigned int digit_value(char c)
{
	if (isdigit(c))
		return c - '0';
	return tolower(c) - 'a' + 10;
}

// Base 0 picks the base from the prefix: "0x" before a hex digit is 16, a
// leading "0" is 8, anything else 10.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
	if (!base) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			if (tolower(cp[1]) == 'x' && isxdigit(cp[2])) {
				cp += 2;
				base = 16;
			}
		}
	} else if (base == 16 && cp[0] == '0' && tolower(cp[1]) == 'x') {
		cp += 2;
	}

	unsigned long long result = 0;
	while (isxdigit(*cp) && digit_value(*cp) < base) {
		result = result * base + digit_value(*cp);
		cp++;
	}
	if (endp)
		*endp = const_cast<char*>(cp);
	return result;
}

} // namespace tarvo::boot
