// The boot image's own string routines: it runs without the kernel's
// library. The memory routines are the C symbols the compiler calls.
#pragma once

#include <tarvo/types.h>

extern "C" {
void* memcpy(void* dest, const void* src, size_t n) noexcept;
void* memmove(void* dest, const void* src, size_t n) noexcept;
void* memset(void* s, int c, size_t n) noexcept;
int memcmp(const void* a, const void* b, size_t n) noexcept;
}

namespace tarvo::boot {

int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strstr(const char* haystack, const char* needle);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);

inline bool isdigit(int c) { return c >= '0' && c <= '9'; }

inline bool isxdigit(int c)
{
	return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

} // namespace tarvo::boot
