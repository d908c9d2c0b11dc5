// Integer base-2 logarithms and powers of two.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Index of the highest set bit; v must not be 0.
constexpr unsigned int ilog2(unsigned long v) { return 63 - __builtin_clzl(v); }

constexpr bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

// 0 and 1 give 1; n must not exceed 2^63.
constexpr unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1 : 1UL << (ilog2(n - 1) + 1); }

// n must not be 0.
constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << ilog2(n); }

} // namespace tarvo
