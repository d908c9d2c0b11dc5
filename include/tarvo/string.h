// C-string and byte-area primitives. They allocate nothing, take no locks
// and may run in any context.
//
// These are the portable versions in namespace tarvo. The C-linkage
// memcpy/memset/memmove/memcmp the compiler emits calls to come from the
// architecture's library in the image.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

void* memcpy(void* dest, const void* src, size_t count);
void* memmove(void* dest, const void* src, size_t count);
void* memset(void* s, int c, size_t count);

char* strcpy(char* dest, const char* src);
char* stpcpy(char* dest, const char* src);
char* strncpy(char* dest, const char* src, size_t count);
char* strcat(char* dest, const char* src);
char* strncat(char* dest, const char* src, size_t count);
size_t strlcat(char* dest, const char* src, size_t size);
// Copies at most size - 1 characters and always terminates. Returns the
// length copied, or -E2BIG when src did not fit (or size is 0 or absurd).
[[nodiscard]] ssize_t sized_strscpy(char* dest, const char* src, size_t size);

int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t count);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t count);
int memcmp(const void* a, const void* b, size_t count);
int bcmp(const void* a, const void* b, size_t count);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strchr(const char* s, int c);
char* strchrnul(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnchr(const char* s, size_t count, int c);
char* strnchr_or_end(const char* s, size_t count, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* set);
char* strsep(char** s, const char* delimiters);
char* strstr(const char* haystack, const char* needle);
char* strnstr(const char* haystack, const char* needle, size_t len);
void* memchr(const void* area, int c, size_t count);
void* memscan(void* area, int c, size_t count);
void* memchr_inv(const void* area, int c, size_t count);

// strscpy(dest, src) sizes the copy by the destination array;
// strscpy(dest, src, size) takes it from the caller.
template <size_t N>
[[nodiscard]] inline ssize_t strscpy(char (&dest)[N], const char* src)
{
	return sized_strscpy(dest, src, N);
}

[[nodiscard]] inline ssize_t strscpy(char* dest, const char* src, size_t size)
{
	return sized_strscpy(dest, src, size);
}

} // namespace tarvo
