// String and memory primitives.
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr u64 ONES = 0x0101010101010101ULL;
constexpr u64 HIGHS = 0x8080808080808080ULL;
constexpr size_t WORD = sizeof(u64);
constexpr size_t SSIZE_LIMIT = 2147483647;

// Unaligned word access without type punning.
inline u64 load_word(const void* p)
{
	u64 w;
	__builtin_memcpy(&w, p, WORD);
	return w;
}

// An aligned word never crosses a page, so reading past a string's
// terminator within it cannot fault; the bytes beyond are ignored. The
// sanitizer would see a read past the object, hence the exemption.
__attribute__((no_sanitize_address)) inline u64 load_aligned_word(const void* p)
{
	return *static_cast<const u64*>(p);
}

inline bool has_zero_byte(u64 w) { return (w - ONES) & ~w & HIGHS; }

// Index of the first zero byte of a little-endian word that has one.
inline unsigned int first_zero_byte(u64 w)
{
	return static_cast<unsigned int>(__builtin_ctzll((w - ONES) & ~w & HIGHS)) / 8;
}

} // namespace

// Portable byte loops; the architecture's library replaces memcpy, memmove
// and memset in the image.
__weak void* memcpy(void* dest, const void* src, size_t count)
{
	auto* d = static_cast<char*>(dest);
	auto* s = static_cast<const char*>(src);
	while (count--)
		*d++ = *s++;
	return dest;
}

__weak void* memmove(void* dest, const void* src, size_t count)
{
	auto* d = static_cast<char*>(dest);
	auto* s = static_cast<const char*>(src);
	if (d <= s || d >= s + count)
		return memcpy(dest, src, count);
	while (count--)
		d[count] = s[count];
	return dest;
}

__weak void* memset(void* s, int c, size_t count)
{
	auto* p = static_cast<char*>(s);
	while (count--)
		*p++ = static_cast<char>(c);
	return s;
}

char* strcpy(char* dest, const char* src)
{
	stpcpy(dest, src);
	return dest;
}

char* stpcpy(char* dest, const char* src)
{
	while ((*dest = *src++) != '\0')
		dest++;
	return dest;
}

char* strncpy(char* dest, const char* src, size_t count)
{
	char* d = dest;
	while (count--) {
		*d = *src;
		if (*src)
			src++;
		d++;
	}
	return dest;
}

char* strcat(char* dest, const char* src)
{
	stpcpy(dest + strlen(dest), src);
	return dest;
}

char* strncat(char* dest, const char* src, size_t count)
{
	if (!count)
		return dest;
	char* d = dest + strlen(dest);
	while (count-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dest;
}

size_t strlcat(char* dest, const char* src, size_t size)
{
	size_t dsize = strnlen(dest, size);
	size_t len = strlen(src);
	// A destination that is not terminated within size is a caller bug:
	// refuse to append rather than run past the buffer, and report the
	// length as truncated.
	if (WARN_ON_ONCE(dsize == size))
		return size + len;
	size_t room = size - dsize - 1;
	size_t n = len < room ? len : room;
	memcpy(dest + dsize, src, n);
	dest[dsize + n] = '\0';
	return dsize + len;
}

ssize_t sized_strscpy(char* dest, const char* src, size_t size)
{
	if (size == 0)
		return -E2BIG;
	if (WARN_ON_ONCE(size > SSIZE_LIMIT))
		return -E2BIG;

	size_t res = 0;
	// Whole words only from an aligned source (see load_aligned_word).
	if (reinterpret_cast<uintptr_t>(src) % WORD == 0) {
		while (size - res > WORD) {
			u64 w = load_aligned_word(src + res);
			if (has_zero_byte(w)) {
				unsigned int z = first_zero_byte(w);
				u64 keep = z ? (~0ULL >> (64 - 8 * z)) : 0;
				w &= keep;
				__builtin_memcpy(dest + res, &w, WORD);
				return static_cast<ssize_t>(res + z);
			}
			__builtin_memcpy(dest + res, &w, WORD);
			res += WORD;
		}
	}
	while (res < size) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return static_cast<ssize_t>(res);
		res++;
	}
	dest[size - 1] = '\0';
	return -E2BIG;
}

int strcmp(const char* a, const char* b)
{
	for (;; a++, b++) {
		auto c1 = static_cast<unsigned char>(*a);
		auto c2 = static_cast<unsigned char>(*b);
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strncmp(const char* a, const char* b, size_t count)
{
	for (; count; count--, a++, b++) {
		auto c1 = static_cast<unsigned char>(*a);
		auto c2 = static_cast<unsigned char>(*b);
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strncasecmp(const char* a, const char* b, size_t count)
{
	if (!count)
		return 0;
	unsigned char c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
		if (c1 != c2 || !c1)
			break;
	} while (--count);
	return c1 - c2;
}

int strcasecmp(const char* a, const char* b)
{
	unsigned char c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (c1 == c2 && c1);
	return c1 - c2;
}

int memcmp(const void* a, const void* b, size_t count)
{
	auto* p = static_cast<const unsigned char*>(a);
	auto* q = static_cast<const unsigned char*>(b);
	// Equal words are skipped whole; the first unequal one is resolved
	// byte by byte below.
	while (count >= WORD && load_word(p) == load_word(q)) {
		p += WORD;
		q += WORD;
		count -= WORD;
	}
	for (; count; count--, p++, q++) {
		if (*p != *q)
			return *p - *q;
	}
	return 0;
}

int bcmp(const void* a, const void* b, size_t count) { return memcmp(a, b, count); }

size_t strlen(const char* s)
{
	const char* p = s;
	while (*p)
		p++;
	return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

// Word at a time once aligned: the formatter finds its next '%' with it.
char* strchrnul(const char* s, int c)
{
	char ch = static_cast<char>(c);
	for (; reinterpret_cast<uintptr_t>(s) % WORD; s++) {
		if (!*s || *s == ch)
			return const_cast<char*>(s);
	}
	u64 pattern = static_cast<u8>(ch) * ONES;
	for (;; s += WORD) {
		u64 w = load_aligned_word(s);
		if (has_zero_byte(w) || has_zero_byte(w ^ pattern))
			break;
	}
	while (*s && *s != ch)
		s++;
	return const_cast<char*>(s);
}

char* strchr(const char* s, int c)
{
	char* p = strchrnul(s, c);
	return *p == static_cast<char>(c) ? p : nullptr;
}

char* strrchr(const char* s, int c)
{
	const char* last = nullptr;
	do {
		if (*s == static_cast<char>(c))
			last = s;
	} while (*s++);
	return const_cast<char*>(last);
}

char* strnchr(const char* s, size_t count, int c)
{
	while (count--) {
		if (*s == static_cast<char>(c))
			return const_cast<char*>(s);
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

char* strnchr_or_end(const char* s, size_t count, int c)
{
	while (count-- && *s && *s != static_cast<char>(c))
		s++;
	return const_cast<char*>(s);
}

size_t strspn(const char* s, const char* accept)
{
	const char* p = s;
	while (*p && strchr(accept, *p))
		p++;
	return static_cast<size_t>(p - s);
}

size_t strcspn(const char* s, const char* reject)
{
	const char* p = s;
	while (*p && !strchr(reject, *p))
		p++;
	return static_cast<size_t>(p - s);
}

char* strpbrk(const char* s, const char* set)
{
	for (; *s; s++) {
		if (strchr(set, *s))
			return const_cast<char*>(s);
	}
	return nullptr;
}

char* strsep(char** s, const char* delimiters)
{
	char* start = *s;
	if (!start)
		return nullptr;
	char* end = strpbrk(start, delimiters);
	if (end)
		*end++ = '\0';
	*s = end;
	return start;
}

char* strnstr(const char* haystack, const char* needle, size_t len)
{
	size_t l2 = strlen(needle);
	if (!l2)
		return const_cast<char*>(haystack);
	for (; len >= l2; len--, haystack++) {
		if (!memcmp(haystack, needle, l2))
			return const_cast<char*>(haystack);
	}
	return nullptr;
}

char* strstr(const char* haystack, const char* needle)
{
	size_t l2 = strlen(needle);
	if (!l2)
		return const_cast<char*>(haystack);
	return strnstr(haystack, needle, strlen(haystack));
}

void* memchr(const void* area, int c, size_t count)
{
	auto* p = static_cast<const unsigned char*>(area);
	for (; count; count--, p++) {
		if (*p == static_cast<unsigned char>(c))
			return const_cast<unsigned char*>(p);
	}
	return nullptr;
}

void* memscan(void* area, int c, size_t count)
{
	void* p = memchr(area, c, count);
	return p ? p : static_cast<char*>(area) + count;
}

namespace {

const u8* check_bytes(const u8* p, u8 value, size_t count)
{
	for (; count; count--, p++) {
		if (*p != value)
			return p;
	}
	return nullptr;
}

} // namespace

void* memchr_inv(const void* area, int c, size_t count)
{
	auto* p = static_cast<const u8*>(area);
	auto value = static_cast<u8>(c);
	if (count <= 16)
		return const_cast<u8*>(check_bytes(p, value, count));

	size_t head = (WORD - reinterpret_cast<uintptr_t>(p) % WORD) % WORD;
	if (const u8* r = check_bytes(p, value, head))
		return const_cast<u8*>(r);
	p += head;
	count -= head;

	u64 pattern = value * ONES;
	for (; count >= WORD; count -= WORD, p += WORD) {
		if (load_word(p) != pattern)
			return const_cast<u8*>(check_bytes(p, value, WORD));
	}
	return const_cast<u8*>(check_bytes(p, value, count));
}

} // namespace tarvo
