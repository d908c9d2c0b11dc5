// Text to integers.
//
// The strict converters (kstrto*) consume the whole string (one trailing
// newline excepted), report overflow as -ERANGE and write the result only
// on success. The lenient readers (simple_strto*) stop at the first
// non-digit, never fail and wrap on overflow.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

// Bit 31 of the digit parser's result; the low bits count the characters.
constexpr unsigned int KSTRTOX_OVERFLOW = 1U << 31;

const char* parse_integer_radix(const char* s, unsigned int* base);
unsigned int parse_integer_digits_limit(const char* s, unsigned int base, unsigned long long* res,
					size_t max_chars);
unsigned int parse_integer_digits(const char* s, unsigned int base, unsigned long long* res);

[[nodiscard]] int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
[[nodiscard]] int kstrtoll(const char* s, unsigned int base, long long* res);
[[nodiscard]] int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
[[nodiscard]] int _kstrtol(const char* s, unsigned int base, long* res);
[[nodiscard]] int kstrtouint(const char* s, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint(const char* s, unsigned int base, int* res);
[[nodiscard]] int kstrtou16(const char* s, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16(const char* s, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8(const char* s, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8(const char* s, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool(const char* s, bool* res);

[[nodiscard]] inline int kstrtoul(const char* s, unsigned int base, unsigned long* res)
{
	return _kstrtoul(s, base, res);
}

[[nodiscard]] inline int kstrtol(const char* s, unsigned int base, long* res) { return _kstrtol(s, base, res); }

// From user memory: s is a user address of count bytes. A count longer
// than any number the destination can take is refused (-EINVAL) rather
// than cut short and parsed as a different number.
[[nodiscard]] int kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res);
[[nodiscard]] int kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res);
[[nodiscard]] int kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res);
[[nodiscard]] int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res);
[[nodiscard]] int kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res);
[[nodiscard]] int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool_from_user(const char* s, size_t count, bool* res);

// A user-written list of integers: *array becomes a new array whose
// element 0 is the count and elements 1..n the integers (kfree it).
[[nodiscard]] int parse_int_array_user(const char* ubuf, size_t count, int** array);

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

} // namespace tarvo
